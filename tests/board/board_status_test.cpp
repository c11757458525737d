// The status element of a board, the flags that decide when it is due, the PoE fault
// mask and the PoE port element.
#include <climits>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board/board_documents.h"
#include "board/compact_xml.h"
#include "board/timestamp.h"
#include "board/trigger_board.h"
#include "board/xml_safe_text.h"
#include "board_sim.h"
#include "device/io_type.h"
#include "link/result_code.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

// The board's status element, "Number" its own, as a TinyXML element; null when none is
// due (or it could not be written: it is then still due).
std::unique_ptr<TiXmlElement> buildStatusElement(CTriggerBoard& board) {
    std::string text;
    CompactXml xml(text);
    // A successful write also clears the due flag, so calling this helper uses up the pending
    // status. Tests call it once after set-up and drop the result, to start from a board with
    // nothing due.
    if (!board.writeStatusElement(xml, board.getBoardNumber())) {
        return nullptr;
    }
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error() || document.RootElement() == nullptr) {
        ADD_FAILURE() << "the status element does not parse: " << text;
        return nullptr;
    }
    // The document owns its tree and destroys it on return, so the caller gets a deep copy of the
    // root.
    return std::make_unique<TiXmlElement>(*document.RootElement());
}

// A status report of elements built as TinyXML elements; empty when there is none.
std::string buildStatusReportDocument(std::vector<std::unique_ptr<TiXmlElement>> elements) {
    std::string text;
    StatusReportWriter report(text);
    for (const std::unique_ptr<TiXmlElement>& element : elements) {
        // Null entries are skipped, so the result of buildStatusElement can be passed on even when
        // nothing was due.
        if (element) {
            report.devices().printedElement(printElement(element.get()));
        }
    }
    report.finish();
    return text;
}

// The printed element with its time replaced by T and M, after checking that the time
// lies between two readings of the clock.
std::string untimed(const TiXmlElement* element, int32_t before) {
    // The caller reads the clock into before ahead of building the element, and now is read here
    // after it was built. The element's seconds must lie between the two, both ends included,
    // because everything may happen within one second.
    std::string text = printElement(element);
    const std::regex time(R"re( Time="(-?\d+)" MilliSeconds="(\d+)")re");
    std::smatch match;
    // Without a time the text is returned as it is, "<null>" for a missing element, so the
    // caller's comparison fails and shows what was really there.
    if (!std::regex_search(text, match, time)) {
        return text;
    }
    int32_t now = 0;
    int32_t ms = 0;
    getTimestamp(now, ms);
    const int32_t seconds = std::stoi(match[1]);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, now);
    EXPECT_LE(std::stoi(match[2]), 999);
    return std::regex_replace(text, time, R"( Time="T" MilliSeconds="M")");
}

int32_t nowSeconds() {
    int32_t seconds = 0;
    int32_t ms = 0;
    getTimestamp(seconds, ms);
    return seconds;
}

class BoardStatusTest : public BoardTest {};

TEST_F(BoardStatusTest, TimestampIsTheWallClock) {
    const auto before = std::chrono::system_clock::now();
    int32_t seconds = 0;
    int32_t ms = 0;
    getTimestamp(seconds, ms);
    const auto after = std::chrono::system_clock::now();
    const auto stamp = std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                                             std::chrono::milliseconds(ms));
    // The stamp holds whole milliseconds, so it may lie up to one millisecond before the finer
    // reading taken first. With before at 10.0004 s and a stamp of 10.000 s, adding 1 ms gives
    // 10.001 s and the check holds.
    EXPECT_GE(stamp + std::chrono::milliseconds(1), before);
    EXPECT_LE(stamp, after);
    EXPECT_GE(ms, 0);
    EXPECT_LE(ms, 999);
}

// The INI section decides the number: the serial stands in section device2, so the element says
// Number="3".
TEST_F(BoardStatusTest, WorkingBoardWithoutPoeOnceThenNothing) {
    writeIni("[device2]\nserial=X0000001\n");
    plug("1-1", BoardModel::extended());
    auto board = openBoard(io_, "X0000001");
    setUp(*board);
    const int32_t before = nowSeconds();
    EXPECT_EQ(untimed(buildStatusElement(*board).get(), before),
              R"(<Device Number="3" Time="T" MilliSeconds="M" Fail="0" />)");
    // Writing the element above cleared the due flag, and nothing has changed since.
    EXPECT_EQ(buildStatusElement(*board), nullptr);
    // A poll brings it back while it works.
    EXPECT_TRUE(board->requestStatus());
    EXPECT_NE(buildStatusElement(*board), nullptr);
}

TEST_F(BoardStatusTest, FailedBoardReportsTheDeviceStatusAndNotAgainOnAPoll) {
    writeIni("[device0]\nserial=P0000001\n");
    plug("1-1", BoardModel::poe(2));
    auto board = openBoard(io_, "P0000001");
    setUp(*board);
    buildStatusElement(*board);
    EXPECT_TRUE(board->markFailed(CommTimeout));
    EXPECT_FALSE(board->markFailed(CommTimeout));  // already failed: due only once
    // markFailed makes the status due, while the text reported for a board without a running
    // thread is that of the device status, so the test sets both to the same code.
    board->setStatus(CommTimeout);
    const int32_t before = nowSeconds();
    // No PoE child although the board has ports.
    EXPECT_EQ(
        untimed(buildStatusElement(*board).get(), before),
        R"(<Device Number="1" Time="T" MilliSeconds="M" Fail="1" Message="Communication timeout" />)");
    // A poll does not make a failed board due again, in contrast to the working board of the test
    // before, so a host that keeps polling gets the failure once.
    EXPECT_FALSE(board->requestStatus());
    EXPECT_EQ(buildStatusElement(*board), nullptr);
}

// A notice from a board whose thread goes on: the device status stays 0.
TEST_F(BoardStatusTest, NoticeOnARunningBoardReportsTheNoticeText) {
    writeIni("[device0]\nserial=X0000001\n");
    plug("1-1", BoardModel::extended());
    auto board = openBoard(io_, "X0000001");
    setUp(*board);
    // The thread has to run for this case: without setStatus being called, the message must come
    // from the code given to markFailed and not from the device status.
    ASSERT_EQ(board->startApiThread(), NoError);
    buildStatusElement(*board);
    board->markFailed(I2cTimeout);
    const std::string text = printElement(buildStatusElement(*board).get());
    EXPECT_NE(text.find(R"(Fail="1" Message=")" + errorText(I2cTimeout) + "\""), std::string::npos)
        << text;
    // Going back to working makes the status due again by itself, without a poll, so the host
    // learns of the recovery.
    board->markWorking();
    EXPECT_NE(printElement(buildStatusElement(*board).get()).find(R"(Fail="0")"),
              std::string::npos);
}

TEST_F(BoardStatusTest, PlaceholderReportsItsNumberAsNotOpen) {
    const int32_t before = nowSeconds();
    // This board is made from a configuration element and never opened. It takes its number from
    // that element, and the PoE ports listed there do not appear in the status, because a board
    // that is not open reports as failed.
    CTriggerBoard seven(
        io_, actions_, documents_.sink(),
        *parseElement(R"(<Device Number="7"><PoE><Port Number="0"/></PoE></Device>)"));
    EXPECT_EQ(
        untimed(buildStatusElement(seven).get(), before),
        R"(<Device Number="7" Time="T" MilliSeconds="M" Fail="1" Message="The device is not open for communication" />)");
    // An element without a Number attribute gives board number 0.
    CTriggerBoard none(io_, actions_, documents_.sink(), *parseElement(R"(<Device Name="x"/>)"));
    EXPECT_EQ(
        untimed(buildStatusElement(none).get(), before),
        R"(<Device Number="0" Time="T" MilliSeconds="M" Fail="1" Message="The device is not open for communication" />)");
}

TEST_F(BoardStatusTest, PoeBoardReportsMeasurementsAndTheLowestFault) {
    writeIni("[device0]\nserial=P0000001\n");
    auto model = plug("1-1", BoardModel::poe(6));
    model->setPoint(11, 0, 41);  // temperature
    for (uint16_t i = 0; i < 6; ++i) {
        model->setPoint(10, i, static_cast<uint16_t>(500 + i));  // current
        model->setPoint(9, i, 48000);                            // voltage
    }
    auto board = openBoard(io_, "P0000001");
    setUp(*board);
    buildStatusElement(*board);
    // Bit 0x80 of the status word marks the fault, and 0xE3 contains it too. Ports 5 and 2 set
    // bits 0x20 and 0x04, which makes the mask 0x24. The higher port is reported first, to show
    // that the message goes by the lowest bit and not by the order of arrival: port index 2,
    // counted from one, is "PoE port 3". Power is current times voltage divided by 1000, as in 501
    // * 48000 / 1000 = 24048 for port 1.
    board->updatePoeFault(5, 0x80);
    board->updatePoeFault(2, 0xE3);
    EXPECT_EQ(board->getPoeFaultMask(), 0x24u);
    const int32_t before = nowSeconds();
    EXPECT_EQ(
        untimed(buildStatusElement(*board).get(), before),
        R"(<Device Number="1" Time="T" MilliSeconds="M" Fail="1" Message="PoE port 3 faulted">)"
        R"(<PoE Temperature="41">)"
        R"(<Port Number="0" Current="500" Voltage="48000" Power="24000" />)"
        R"(<Port Number="1" Current="501" Voltage="48000" Power="24048" />)"
        R"(<Port Number="2" Current="502" Voltage="48000" Power="24096" />)"
        R"(<Port Number="3" Current="503" Voltage="48000" Power="24144" />)"
        R"(<Port Number="4" Current="504" Voltage="48000" Power="24192" />)"
        R"(<Port Number="5" Current="505" Voltage="48000" Power="24240" />)"
        R"(</PoE></Device>)");
}

// Fault on port 0, then 3, port 0 clears, port 3 clears: due at the first and the last.
TEST_F(BoardStatusTest, FaultMaskTransitions) {
    writeIni("[device0]\nserial=P0000001\n");
    plug("1-1", BoardModel::poe(4));
    auto board = openBoard(io_, "P0000001");
    setUp(*board);
    buildStatusElement(*board);

    // One call of updatePoeFault and what must hold right after it: the whole mask, whether a
    // status is due, and a piece of the element, which is null where none is due.
    struct Step {
        int32_t port;
        int32_t word;
        uint32_t mask;
        bool due;
        const char* message;
    };
    // The steps build on each other, so their order matters. The mask goes 0, 1, 9, 8, 0, 1, and a
    // status is due where it changes between zero and non-zero; going from 1 to 9 or from 9 to 8
    // is not reported. In the fifth step the ">" right after Fail="0" shows that no Message
    // attribute follows. The last step uses port 32, which lands on bit 0 and is reported as port
    // 1.
    const Step steps[] = {
        {1, 0x0060, 0x0, false, nullptr},  // no fault on a port that had none
        {0, 0x0080, 0x1, true, R"(Fail="1" Message="PoE port 1 faulted")"},
        {3, 0x00E3, 0x9, false, nullptr},
        {0, 0x0060, 0x8, false, nullptr},
        {3, 0x0000, 0x0, true, R"(Fail="0">)"},
        {32, 0x0080, 0x1, true, R"(Fail="1" Message="PoE port 1 faulted")"},  // port mod 32
    };
    for (const Step& step : steps) {
        SCOPED_TRACE("port " + std::to_string(step.port) + " word " + std::to_string(step.word));
        board->updatePoeFault(step.port, step.word);
        EXPECT_EQ(board->getPoeFaultMask(), step.mask);
        EXPECT_EQ(board->isStatusDue(), step.due);
        // Built in every step, because this is what clears the due flag. If it were left out, the
        // flag set by the second step would still stand in the third, where none is expected.
        std::unique_ptr<TiXmlElement> element = buildStatusElement(*board);
        if (step.due) {
            EXPECT_NE(printElement(element.get()).find(step.message), std::string::npos)
                << printElement(element.get());
        }
    }
    // The message names the lowest faulted port: port 3 after port 0 cleared.
    board->updatePoeFault(0, 0);
    // The mask goes from 1 to 0 with the call above and to 8 with this one. Bit 3 is then the
    // lowest set, and the message counts ports from one, hence port 4.
    board->updatePoeFault(3, 0x80);
    board->requestStatus();
    EXPECT_NE(printElement(buildStatusElement(*board).get()).find("PoE port 4 faulted"),
              std::string::npos);
}

struct PortCase {
    int32_t word;
    const char* element;
};

// The words are chosen so that together they set each attribute at least once. In 0x00E3 the low
// bits give Class 3, 0x80 is the fault, and 0x60 holds Present and Powered. In 0x0500 the two set
// bits are OverCurrent and UnderVoltage. In 0x0217 the low three bits give Class 7, and the bits
// 0x10 and 0x0200 belong to OverPower and Reset.
const PortCase kPortCases[] = {
    {0x00E3,
     R"(<Port Number="2" Present="1" Powered="1" Fault="1" Class="3" OverPower="0" OverCurrent="0" UnderVoltage="0" Reset="0" />)"},
    {0x0500,
     R"(<Port Number="2" Present="0" Powered="0" Fault="0" Class="0" OverPower="0" OverCurrent="1" UnderVoltage="1" Reset="0" />)"},
    {0x0217,
     R"(<Port Number="2" Present="0" Powered="0" Fault="0" Class="7" OverPower="1" OverCurrent="0" UnderVoltage="0" Reset="1" />)"},
};

TEST(PortElementTest, DecodesTheStatusWord) {
    // The port index 2 appears unchanged as Number="2"; counting from one is done in the fault
    // message and not in the element.
    for (const PortCase& c : kPortCases) {
        EXPECT_EQ(printElement(CTriggerBoard::buildPortElement(2, c.word).get()), c.element);
    }
}

// An error notice that comes while the element is being built is not lost.
TEST_F(BoardStatusTest, NoticeWhileTheElementIsBuiltIsReportedNext) {
    writeIni("[device0]\nserial=P0000001\n");
    plug("1-1", BoardModel::poe(16));
    auto board = openBoard(io_, "P0000001");
    setUp(*board);

    // The builder says when it starts a build; the notice follows at once, so that it
    // often lands while the element is being built.
    Mutex mutex;
    CondVar wake;
    int round = 0;     // guarded by mutex
    int started = 0;   // guarded by mutex
    int finished = 0;  // guarded by mutex
    // Also written and read under the mutex: the builder's result for the round named by finished.
    bool sawFail = false;
    // Whether a notice lands inside a build is a matter of timing, so a single round proves little
    // and the test repeats it many times.
    constexpr int kRounds = 3000;
    std::thread builder([&] {
        for (int r = 1; r <= kRounds; ++r) {
            {
                MutexLock lock(mutex);
                while (round < r)
                    wake.wait(lock);
                // Announced before the build and not after it. The main thread waits for this
                // value and then calls markFailed, so the two calls run side by side.
                started = r;
                wake.notifyAll();
            }
            // Built without holding the mutex. Otherwise the main thread could not leave its wait
            // for started until the build was over, and the notice would never meet a build in
            // progress.
            std::unique_ptr<TiXmlElement> element = buildStatusElement(*board);
            const bool fail =
                element && printElement(element.get()).find(R"(Fail="1")") != std::string::npos;
            MutexLock lock(mutex);
            sawFail = fail;
            finished = r;
            wake.notifyAll();
        }
    });
    int lost = 0;
    for (int r = 1; r <= kRounds; ++r) {
        // Takes back the failure of the previous round and makes a status due, so that the builder
        // has an element to write in this round. Both must happen before round is raised, which
        // releases the builder.
        board->markWorking();
        board->setStatusDue();
        {
            MutexLock lock(mutex);
            round = r;
            wake.notifyAll();
            while (started < r)
                wake.wait(lock);
        }
        board->markFailed(FlashError);
        bool fail = false;
        {
            MutexLock lock(mutex);
            // Waits until the builder is done with this round, so that the element built next on
            // this thread cannot overlap with it and must show whatever the builder left due.
            while (finished < r)
                wake.wait(lock);
            fail = sawFail;
        }
        // Either the builder saw the failure, or it is due in the next element.
        std::unique_ptr<TiXmlElement> next = buildStatusElement(*board);
        // A notice that came before the builder read the state shows up in its element; one that
        // came later must show up in next. If neither has Fail="1", the due flag was cleared after
        // the notice had set it, and the failure would never reach the host.
        if (!fail && !(next && printElement(next.get()).find(R"(Fail="1")") != std::string::npos)) {
            ++lost;
        }
    }
    builder.join();
    EXPECT_EQ(lost, 0) << "of " << kRounds;
}

// The status element as a TinyXML tree makes it, from what the board shows outside: the
// reference the written element is held to, byte for byte.
std::unique_ptr<TiXmlElement> referenceElement(const CTriggerBoard& board, int32_t number,
                                               int32_t seconds, int32_t ms,
                                               const std::string& reason) {
    auto device = std::make_unique<TiXmlElement>("Device");
    // A failure of the board outranks port faults: the message is then the reason given by the
    // caller, and the early return leaves out the PoE child. The fault mask still counts towards
    // Fail when the board itself works.
    const bool failed = board.isFailed();
    const uint32_t faults = board.getPoeFaultMask();
    device->SetAttribute("Number", number);
    device->SetAttribute("Time", seconds);
    device->SetAttribute("MilliSeconds", ms);
    device->SetAttribute("Fail", failed || faults != 0 ? 1 : 0);
    if (failed) {
        device->SetAttribute("Message", xmlSafeText(reason));
        return device;
    }
    if (faults != 0) {
        // Counting trailing zeros gives the index of the lowest set bit: mask 0x24 gives 2, so
        // port 3. The result for zero is undefined, which is why the check for a non-empty mask
        // has to come first.
        device->SetAttribute("Message",
                             "PoE port " + std::to_string(__builtin_ctz(faults) + 1) + " faulted");
    }
    if (!board.getPortNames().empty()) {
        // Made with plain new because LinkEndChild takes ownership; the parent element deletes its
        // children.
        auto* poe = new TiXmlElement("PoE");
        if (board.getCount(IoPoeTemperature) != 0) {
            poe->SetAttribute("Temperature", board.getValue(IoPoeTemperature, 0));
        }
        // Goes by the number of port names and not by the number of measurement points, so a port
        // without a point of its own still gets an element, with the value getValue returns for
        // that index.
        for (uint32_t i = 0; i < board.getPortNames().size(); ++i) {
            const int32_t current = board.getValue(IoPoeCurrent, i);
            const int32_t voltage = board.getValue(IoPoeVoltage, i);
            auto* port = new TiXmlElement("Port");
            port->SetAttribute("Number", static_cast<int>(i));
            port->SetAttribute("Current", current);
            port->SetAttribute("Voltage", voltage);
            // Multiplied as unsigned, because the widest readings overflow a signed 32-bit
            // integer: 65535 * 65535 = 4294836225 still fits in 32 unsigned bits, and divided by
            // 1000 it is 4294836, which fits an int again.
            port->SetAttribute("Power", static_cast<int>(static_cast<uint32_t>(current) *
                                                         static_cast<uint32_t>(voltage) / 1000u));
            poe->LinkEndChild(port);
        }
        device->LinkEndChild(poe);
    }
    return device;
}

// The times of each "Device" of a written text, in order.
std::vector<std::pair<int32_t, int32_t>> writtenTimes(const std::string& text) {
    // The space after "<Device" keeps the enclosing "Devices" element from matching, and [^>]*
    // keeps the search within one start tag.
    const std::regex time(R"re(<Device [^>]*Time="(-?\d+)" MilliSeconds="(\d+)")re");
    std::vector<std::pair<int32_t, int32_t>> times;
    for (std::sregex_iterator at(text.begin(), text.end(), time), end; at != end; ++at) {
        times.emplace_back(std::stoi((*at)[1]), std::stoi((*at)[2]));
    }
    return times;
}

// A reason from outside at its worst: markup, entities, quotes of both kinds, the
// control bytes XML keeps and those it forbids, broken UTF-8.
const std::string kHostileReason =
    std::string("Board number 2 is in use by <\"A&B\">'s &#x41;&amp; ]]> \t\n\r") +
    std::string("\x01\x1f\x7f\0", 4) + "B\xC3\xA4r \xC3 \xEF\xBF\xBE \xFF";

// One board state for the comparison with referenceElement. The model is made afresh by a
// function, and state runs after the board was opened and set up, with access to both the board
// and its simulated hardware.
struct StatusCase {
    const char* what;
    std::function<std::shared_ptr<BoardModel>()> model;
    // Brings the opened board into the state of the case; returns the reason a failed
    // board reports.
    std::function<std::string(CTriggerBoard&, BoardModel&)> state;
    int32_t number;  // the number the host knows the board by
};

std::shared_ptr<BoardModel> poeWithoutTemperatureAndShortMeasurements() {
    auto model = BoardModel::poe(3);
    // Three ports with two voltage points and one current point: port 0 has both readings, port 1
    // has a voltage alone, and port 2 has neither. No temperature point is listed, so the PoE
    // element must come without that attribute.
    model->setLayout({boardsim::code::Input, boardsim::code::PoeStatus, boardsim::code::PoeStatus,
                      boardsim::code::PoeStatus, boardsim::code::PoeVoltage,
                      boardsim::code::PoeVoltage, boardsim::code::PoeCurrent});
    return model;
}

// Returned by the cases whose board has not failed. referenceElement reads the reason for failed
// boards alone, so this text does not enter the comparison.
const std::string kWorking;

const StatusCase kStatusCases[] = {
    {"basic board", [] { return BoardModel::basic(); },
     [](CTriggerBoard&, BoardModel&) { return kWorking; }, 1},
    {"extended board under a number other than its INI index",
     [] { return BoardModel::extended(); }, [](CTriggerBoard&, BoardModel&) { return kWorking; },
     42},
    {"PoE board: temperature, measurements at their widest, a fault on port 2",
     [] { return BoardModel::poe(4); },
     [](CTriggerBoard& board, BoardModel& model) {
         model.setPoint(11, 0, 41);
         // Port 2 gets 65535 for both current and voltage, the largest product 16-bit readings can
         // give. Port 0 has no current, and port 3 has 1 * 48000 / 1000 = 48.
         const uint16_t levels[] = {0, 500, 65535, 1};
         for (uint16_t i = 0; i < 4; ++i) {
             model.setPoint(10, i, levels[i]);
             model.setPoint(9, i, i == 2 ? 65535 : 48000);
         }
         // The points were set after the board had been opened, so the board has to exchange its
         // state with the model once more before its values are compared.
         EXPECT_EQ(board.exchangeState(0, 0), NoError);
         board.updatePoeFault(2, 0x80);
         return kWorking;
     },
     3},
    {"PoE ports beyond the measurement points, no temperature",
     poeWithoutTemperatureAndShortMeasurements,
     [](CTriggerBoard& board, BoardModel& model) {
         model.setPoint(10, 0, 7);
         model.setPoint(9, 1, 9);
         EXPECT_EQ(board.exchangeState(0, 0), NoError);
         return kWorking;
     },
     4},
    {"PoE board failed: no measurements", [] { return BoardModel::poe(2); },
     [](CTriggerBoard& board, BoardModel&) {
         board.markFailed(CommTimeout);
         board.setStatus(CommTimeout);
         return errorText(CommTimeout);
     },
     5},
    {"failed with a code that has no text", [] { return BoardModel::extended(); },
     [](CTriggerBoard& board, BoardModel&) {
         board.markFailed(-77);
         board.setStatus(-77);
         return errorText(-77);
     },
     INT32_MIN},
    {"refused with a hostile reason", [] { return BoardModel::poe(2); },
     [](CTriggerBoard& board, BoardModel&) {
         // The reason is handed over as text and no status code is set, so the element has to
         // carry this very text, made fit for XML the way xmlSafeText does it in the reference.
         board.markRefused(kHostileReason);
         return kHostileReason;
     },
     INT32_MAX},
};

// Every status field, hostile texts and boards of each model: each element and the whole
// report as TinyXML prints them.
TEST_F(BoardStatusTest, WrittenAsTinyXmlPrintsTheSameTree) {
    std::string ini;
    for (size_t i = 0; i < std::size(kStatusCases); ++i) {
        // Case i gets section device<i> and serial S<i>. The model below is given the same serial
        // before it is plugged in, which is how openBoard finds the right one.
        ini += "[device" + std::to_string(i) + "]\nserial=S" + std::to_string(i) + "\n";
    }
    writeIni(ini);
    std::vector<std::unique_ptr<CTriggerBoard>> boards;
    std::vector<std::string> reasons;
    for (size_t i = 0; i < std::size(kStatusCases); ++i) {
        const StatusCase& c = kStatusCases[i];
        SCOPED_TRACE(c.what);
        auto model = c.model();
        model->setSerial("S" + std::to_string(i));
        plug("1-" + std::to_string(i + 1), model);
        boards.push_back(openBoard(io_, "S" + std::to_string(i)));
        setUp(*boards.back());
        reasons.push_back(c.state(*boards.back(), *model));

        std::string text;
        CompactXml xml(text);
        // Some states leave a status due and others do not, so the flag is set here for all of
        // them.
        boards.back()->setStatusDue();
        ASSERT_TRUE(boards.back()->writeStatusElement(xml, c.number));
        // The times are taken out of the written text and put into the reference, so the
        // comparison covers every byte without depending on the clock.
        const auto times = writtenTimes(text);
        ASSERT_EQ(times.size(), 1u) << text;
        EXPECT_EQ(text, printElement(referenceElement(*boards.back(), c.number, times[0].first,
                                                      times[0].second, reasons.back())
                                         .get()));
    }
    // A placeholder, which has never been open.
    boards.push_back(std::make_unique<CTriggerBoard>(
        io_, actions_, documents_.sink(),
        *parseElement(R"(<Device Number="7"><PoE><Port Number="0"/></PoE></Device>)")));
    reasons.push_back(errorText(NotOpen));

    // The whole report, in the order written.
    std::string text;
    StatusReportWriter report(text);
    for (size_t i = 0; i < boards.size(); ++i) {
        boards[i]->setStatusDue();
        // The list of boards is one longer than the table: the last is the placeholder, known by
        // number 7.
        const int32_t number = i < std::size(kStatusCases) ? kStatusCases[i].number : 7;
        // Written under the same numbers as before, but into one shared report, which also checks
        // the frame and the joins between elements.
        EXPECT_TRUE(boards[i]->writeStatusElement(report.devices(), number));
    }
    ASSERT_TRUE(report.finish());
    const auto times = writtenTimes(text);
    ASSERT_EQ(times.size(), boards.size()) << text;
    std::unique_ptr<TiXmlDocument> document = newHostDocument();
    auto* kalo = new TiXmlElement("Kalo");
    kalo->SetAttribute("Delta", 0);
    document->LinkEndChild(kalo);
    auto* devices = new TiXmlElement("Devices");
    devices->SetAttribute("ID", 4390912);
    kalo->LinkEndChild(devices);
    for (size_t i = 0; i < boards.size(); ++i) {
        const int32_t number = i < std::size(kStatusCases) ? kStatusCases[i].number : 7;
        devices->LinkEndChild(
            referenceElement(*boards[i], number, times[i].first, times[i].second, reasons[i])
                .release());
    }
    EXPECT_EQ(text, printDocument(*document));
    // Nothing due: no document.
    StatusReportWriter none(text);
    for (auto& board : boards) {
        // The report above cleared every due flag, so no board writes anything. The text still
        // held that report when the second writer was given it, and it must end up empty, not
        // stale.
        EXPECT_FALSE(board->writeStatusElement(none.devices(), 1));
    }
    EXPECT_FALSE(none.finish());
    EXPECT_EQ(text, "");
}

// An element that cannot be written whole leaves nothing of itself and stays due.
TEST_F(BoardStatusTest, AnElementCutShortIsTakenBackAndStaysDue) {
    writeIni("[device0]\nserial=P0000001\n");
    plug("1-1", BoardModel::poe(2));
    auto board = openBoard(io_, "P0000001");
    setUp(*board);
    std::string text;
    CompactXml xml(text);
    // "Device" and "PoE" fit below these, "Port" does not.
    for (size_t i = 0; i + 2 < CompactXml::kDepth; ++i) {
        xml.open("Up");
    }
    const std::string before = text;
    // The write fails at the third level, when Device and PoE are already in the text. Both must
    // be removed again, and the due flag must survive so that a later report can carry the status.
    EXPECT_FALSE(board->writeStatusElement(xml, 1));
    EXPECT_EQ(text, before);
    EXPECT_TRUE(board->isStatusDue());
    // Closing one of the outer elements frees the level that Port was lacking, so the same call
    // now succeeds.
    xml.close();
    EXPECT_TRUE(board->writeStatusElement(xml, 1));
    EXPECT_FALSE(board->isStatusDue());
    xml.finish();
    EXPECT_NE(text.find(R"(><Device Number="1" Time=")"), std::string::npos) << text;
    // The outer elements still open are closed by finish, so the end tag of one of them follows
    // directly after the device.
    EXPECT_NE(text.find(R"( /></PoE></Device></Up>)"), std::string::npos) << text;
}

TEST(BoardDocumentsTest, StatusReportFramesTheElementsInOrder) {
    std::vector<std::unique_ptr<TiXmlElement>> elements;
    EXPECT_EQ(buildStatusReportDocument(std::move(elements)), "");
    // The call above moved the vector into its by-value parameter, which leaves this one empty and
    // ready to be filled again.
    elements.push_back(parseElement(R"(<Device Number="1" Fail="0"/>)"));
    elements.push_back(nullptr);
    elements.push_back(parseElement(R"(<Device Number="2" Fail="1"/>)"));
    EXPECT_EQ(buildStatusReportDocument(std::move(elements)),
              R"(<?xml ?><Kalo Delta="0"><Devices ID="4390912">)"
              R"(<Device Number="1" Fail="0" /><Device Number="2" Fail="1" /></Devices></Kalo>)");
}

struct EventCase {
    const char* what;
    int32_t type;
    int32_t index;
    int32_t value;
    const char* device;  // "" when nothing is sent
};

// For the input, the index becomes Number and the value becomes Alarm. Releasing a button sends
// nothing, while a power supply going off is sent. The PoE word 0xE3 decodes as in the port
// element test, with the time added to the same Port element.
const EventCase kEventCases[] = {
    {"input", 0, 3, 1,
     R"(<Device Number="1"><Trigger><Input Number="3" Alarm="1" Time="1609502400" Milliseconds="250" /></Trigger></Device>)"},
    {"button", 2, 1, 1, R"(<Device Number="1" Button="1" Time="1609502400" Milliseconds="250" />)"},
    {"button released", 2, 1, 0, ""},
    {"power supply off", 3, 0, 0,
     R"(<Device Number="1" PowerSupply="0" Time="1609502400" Milliseconds="250" />)"},
    {"poe status", 8, 1, 0xE3,
     R"(<Device Number="1"><PoE><Port Number="1" Present="1" Powered="1" Fault="1" Class="3" OverPower="0" OverCurrent="0" UnderVoltage="0" Reset="0" Time="1609502400" Milliseconds="250" /></PoE></Device>)"},
    {"output", 1, 0, 1, ""},
    {"poe voltage", 9, 0, 5, ""},
};

TEST(BoardDocumentsTest, EventDocuments) {
    for (const EventCase& c : kEventCases) {
        SCOPED_TRACE(c.what);
        // The time is passed in and not read from the clock, so the whole document can be compared
        // as fixed text. Its Kalo element has no Delta attribute, unlike that of the status
        // report.
        const std::string text = buildEventDocument(1, c.type, c.index, c.value, 1609502400, 250);
        if (*c.device == 0) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_EQ(text, std::string(R"(<?xml ?><Kalo><Devices ID="4390912">)") + c.device +
                                "</Devices></Kalo>");
        }
    }
}

}  // namespace
}  // namespace korvel::test
