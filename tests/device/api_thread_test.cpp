// The API thread of a board device: start and end, the status it leaves, polling and
// keep-alives, output changes, change and error notices, over the simulated bus with the
// board firmware model on the other side.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "device_sim.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "support/log_capture.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Runs a UsbDioDevice against a simulated board and judges its API thread from two sides: the
// exchanges the board recorded and the events the callbacks delivered. The ApiThreadTest fixture
// opens the device, starts its thread and moves a manual clock to make polls due, so open(),
// start() and polls() are called in that order. PollPeriodTest stands apart and measures real
// time. Callbacks run on the device's own thread, so what they record is guarded by a mutex or an
// atomic. Results are waited for rather than read at once, because the thread works in parallel
// with the test.
size_t exchangeCount(const BoardModel& board) {
    return board.stateExchanges().size();
}

// An extended board whose 60-byte report takes two windows: 29 voltages in bytes 0..57,
// outputs in byte 58, inputs in byte 59.
std::shared_ptr<BoardModel> wideBoard() {
    auto model = std::make_shared<BoardModel>(boardsim::Protocol::Extended);
    // One code describes one point, not one byte: 29 two-byte voltages fill 58 bytes, while eight
    // outputs or eight inputs share a single byte as bits.
    std::vector<uint8_t> codes(29, boardsim::code::PoeVoltage);
    codes.insert(codes.end(), 8, boardsim::code::Output);
    codes.insert(codes.end(), 8, boardsim::code::Input);
    model->setSerial("W60")
        .setTypeText("WIDE")
        .setProductId(kExtendedBoardProductId)
        .setLayout(codes);
    return model;
}

class ApiThreadTest : public SimBoardTest {
  protected:
    // Opens the board on port 1-1 with the clock the test moves (or, on the steady clock,
    // a thread that sleeps until its next poll unless woken), and records events.
    void open(std::shared_ptr<BoardModel> model, const std::string& serial,
              bool manualClock = true) {
        board = plug("1-1", std::move(model));
        if (manualClock) {
            device.setClock(clock.function());
        }
        log.attach(device);
        ASSERT_EQ(device.openDevice(serial), NoError);
    }
    // Starts the thread and waits for the two start exchanges (report-all and first poll).
    void start() {
        const size_t before = exchangeCount(*board);
        ASSERT_EQ(device.startApiThread(), NoError);
        ASSERT_TRUE(waitUntil([&] { return exchangeCount(*board) >= before + 2; }));
    }
    // Makes the thread poll `n` times; once the last one reached the board, every earlier
    // one has been taken in, since the thread does one thing at a time.
    void polls(int n) {
        for (int i = 0; i < n; ++i) {
            const size_t before = exchangeCount(*board);
            clock.advance(std::chrono::seconds(1));
            ASSERT_TRUE(waitUntil([&] { return exchangeCount(*board) > before; }));
        }
    }
    void TearDown() override {
        gate.release();  // a thread held at its start must be able to end
        device.closeDevice();
        SimBoardTest::TearDown();
    }

    StartGate gate;
    ManualClock clock;
    EventLog log;
    std::shared_ptr<BoardModel> board;
    // What callbacks of single tests record: members, so they outlive the device's thread.
    std::mutex recordMutex;
    // Counts the value events by point, the key being type and index; a count above 1 means that a
    // point was reported twice.
    std::map<std::pair<int32_t, int32_t>, int> seen;
    // Index and state, in the order in which the input callback delivered them.
    std::vector<std::pair<int32_t, int32_t>> inputs;
    std::vector<int32_t> errorCodes;
    UsbDioDevice device;  // last: destroyed (and its thread ended) first
};

TEST_F(ApiThreadTest, StatusThroughOpenStartAndClose) {
    EXPECT_EQ(device.getStatus(), NotOpen);
    EXPECT_EQ(device.startApiThread(), NotOpen);  // starts nothing
    open(BoardModel::extended(), "X0000001");
    EXPECT_EQ(device.getStatus(), ThreadStopped);
    start();
    EXPECT_EQ(device.getStatus(), NoError);
    EXPECT_TRUE(device.isRunning());
    EXPECT_EQ(device.startApiThread(), NoError);  // already running: nothing new
    device.closeDevice();
    EXPECT_EQ(device.getStatus(), NotOpen);  // not overwritten by the ending thread
    // A requested close is announced like any other end: one ThreadStopped, with no failure code
    // ahead of it.
    EXPECT_EQ(log.errors(), std::vector<int32_t>{ThreadStopped});
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1"));
}

struct EndCase {
    // Also serves as the suffix of the generated test name, so gtest needs it unique within the
    // suite and made of letters, digits or underscores.
    const char* what;
    // Acts on the board model only. Unplugging is a matter of the bus, so that case passes an
    // empty function and the test body detaches the port when it sees CommTimeout.
    std::function<void(BoardModel&)> fault;
    int32_t code;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of the type;
// without it a failing case would be printed as raw bytes.
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.what;
}

class ApiThreadEndTest : public ApiThreadTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ApiThreadEndTest, LinkFailureEndsTheThreadWithItsCodeThenMinus100) {
    open(BoardModel::extended(), "X0000001");
    start();
    GetParam().fault(*board);
    if (GetParam().code == CommTimeout) {
        simbus::SimBus::instance().detach("1-1");
    }
    ASSERT_TRUE(log.waitForError(ThreadStopped));
    // The whole list is compared, so both the order and the absence of further codes are checked:
    // first the reason, then the stop.
    EXPECT_EQ(log.errors(), (std::vector<int32_t>{GetParam().code, ThreadStopped}));
    // The notice comes from the thread while it is still ending, so the status is waited for
    // separately.
    ASSERT_TRUE(waitUntil([&] { return device.getStatus() == ThreadStopped; }));
    EXPECT_FALSE(device.isRunning());

    // The unplugged case stops here, as its board is no longer on the bus.
    if (GetParam().code != CommTimeout) {
        // The board is still open: the thread starts again without a reopen.
        log.clear();
        EXPECT_EQ(device.startApiThread(), NoError);
        EXPECT_TRUE(device.isRunning());
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, ApiThreadEndTest,
                         ::testing::Values(EndCase{"DamagedMessage",
                                                   [](BoardModel& b) {
                                                       UsbDioMessage m;
                                                       m[1] = 7;
                                                       // Sealing comes before the damage. The XOR with a
                                                       // nonzero value changes byte 63 whatever the check
                                                       // came to, so the message can't turn out valid by
                                                       // chance.
                                                       m.seal();
                                                       m[63] ^= 0x5A;  // wrong check byte
                                                       boardsim::Report r{};
                                                       std::copy(m.bytes.begin(), m.bytes.end(),
                                                                 r.begin());
                                                       b.sendRaw(r, false);
                                                   },
                                                   MessageCrcInvalid},
                                           EndCase{"Unplugged", [](BoardModel&) {}, CommTimeout}),
                         [](const ::testing::TestParamInfo<EndCase>& p) { return p.param.what; });

struct ReportCase {
    const char* what;
    // A factory and not a ready board, so each test builds its own model and no state carries over
    // from another.
    std::function<std::shared_ptr<BoardModel>()> make;
    const char* serial;
    int32_t silentType;  // a measurement on the PoE board, -1 elsewhere
};

void PrintTo(const ReportCase& c, std::ostream* os) {
    *os << c.what;
}

class ReportAllTest : public ApiThreadTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportAllTest, EveryReadOnlyPointOnceAtStartThenOnlyChanges) {
    open(GetParam().make(), GetParam().serial);
    // A callback may use the accessors of its device.
    device.setEventCallback(
        [&](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice* d) {
            EXPECT_EQ(d, &device);
            if (kind == 1) {
                // The device must have stored the new value before it calls back, and must not
                // hold a lock here that getValue() needs.
                EXPECT_EQ(d->getValue(type, index), value);
                std::lock_guard<std::mutex> lock(recordMutex);
                ++seen[{type, index}];
            }
            // Passed on for every kind of event, because waitForEvent() below watches the log and
            // not this callback.
            log.add({kind, type, index, value});
        });
    // The expected number comes from the opened device itself, so the same check fits every board
    // layout in the list.
    size_t readOnly = 0;
    for (int32_t type = 0; type < kIoTypeCount; ++type) {
        if (!isWritableType(type)) {
            readOnly += device.getCount(type);
        }
    }
    start();
    // A further poll reaching the board shows that the report-all reply before it has been taken
    // in, so the map is complete when it is counted.
    polls(1);
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        // The size together with the count of 1 for each entry proves that every read-only point
        // was reported exactly once.
        EXPECT_EQ(seen.size(), readOnly);
        for (const auto& [point, n] : seen) {
            EXPECT_EQ(n, 1) << "type " << point.first << " index " << point.second;
            EXPECT_FALSE(isWritableType(point.first));
        }
        seen.clear();
    }

    if (GetParam().silentType >= 0) {
        // The cast hands the API's type number to the board as a point code, which relies on both
        // numbering the voltage alike. The value is set before the input changes, so it is already
        // there for the polls that follow.
        board->setPoint(static_cast<uint8_t>(GetParam().silentType), 0, 480);
    }
    board->setInput(1, false);
    // The reported state is the level compared with the point's normal state: the level falls to 0
    // while the normal state is 1, so the event carries 1.
    ASSERT_TRUE(log.waitForEvent({1, IoInputs, 1, 1}));
    // polls(n) proves only that the first n - 1 polls were taken in, as the last has merely
    // reached the board. Two are needed to be sure that one poll carrying the voltage is finished.
    polls(2);
    if (GetParam().silentType >= 0) {
        EXPECT_EQ(device.getValue(GetParam().silentType, 0), 480);  // taken, never reported
    }
    std::lock_guard<std::mutex> lock(recordMutex);
    // Checked before the lookup below, since operator[] would add a missing entry and change the
    // size.
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ((seen[{IoInputs, 1}]), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, ReportAllTest,
    ::testing::Values(ReportCase{"Extended", [] { return BoardModel::extended(); }, "X0000001", -1},
                      ReportCase{"Basic", [] { return BoardModel::basic(); }, "B0000001", -1},
                      ReportCase{"Poe", [] { return BoardModel::poe(4); }, "P0000001",
                                 IoPoeVoltage},
                      // Report-all belongs to the window at offset 0 only.
                      ReportCase{"TwoWindows", [] { return wideBoard(); }, "W60", IoPoeVoltage}),
    [](const ::testing::TestParamInfo<ReportCase>& p) { return p.param.what; });

TEST_F(ApiThreadTest, WatchdogResetIsReportedOnceAtStartAndTheThreadGoesOn) {
    auto model = BoardModel::extended();
    // Set before the device opens, so the flag is already standing when the thread makes its first
    // exchange.
    model->setWatchdogResetFlag(true);
    open(model, "X0000001");
    start();
    // These later polls give a repeated notice the chance to show up in the log.
    polls(2);
    EXPECT_EQ(log.errors(), std::vector<int32_t>{WatchdogReset});
    EXPECT_TRUE(device.isRunning());
}

TEST_F(ApiThreadTest, FailedFirstExchangeStillSendsOneKeepAlive) {
    open(BoardModel::extended(), "X0000001");
    boardsim::ReplyFault fault;
    fault.command = 6;
    fault.silent = true;
    // Added after the open, which needs its own replies. Clearing the records next makes the
    // message count below cover the thread alone.
    board->addFault(fault);
    board->clearRecords();
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));

    // Starting succeeds although the board stays silent: the result covers only the launch of the
    // thread, and the failure arrives later through the log.
    EXPECT_EQ(device.startApiThread(), NoError);
    ASSERT_TRUE(log.waitForError(ThreadStopped));
    EXPECT_EQ(log.errors(), (std::vector<int32_t>{CommTimeout, ThreadStopped}));
    ASSERT_TRUE(waitUntil([&] { return device.getStatus() == ThreadStopped; }));

    const auto received = board->received();
    ASSERT_EQ(received.size(), 6u);  // five attempts of the first exchange, one keep-alive
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(received[i].bytes[1], 6);
    }
    const boardsim::Report& keepAlive = received[5].bytes;
    EXPECT_EQ(keepAlive[1], 1);
    EXPECT_EQ(keepAlive[4], 1);
    EXPECT_EQ(keepAlive[32], 1);
    // Little-endian: bytes 10 32 54 66 (hex) give 0x66543210. The top byte is widened to unsigned
    // before its shift, because as an int a value of 0x80 or more would run into the sign bit.
    const uint32_t sent = keepAlive[40] | keepAlive[41] << 8 | keepAlive[42] << 16 |
                          static_cast<uint32_t>(keepAlive[43]) << 24;
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, before + 10);
}

TEST_F(ApiThreadTest, KeepAliveEveryMinuteOnTheSteadyClock) {
    open(BoardModel::extended(), "X0000001");
    start();
    EXPECT_EQ(keepAlives(*board), 1u);
    // The keep-alive is timed from the first one: 58 s here and 1 s in polls(1) stay just short of
    // the minute, and the next second completes it.
    clock.advance(std::chrono::seconds(58));
    polls(1);  // 59 s after the first
    EXPECT_EQ(keepAlives(*board), 1u);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(waitUntil([&] { return keepAlives(*board) == 2; }));
    // This brings the clock to 63 s. A third keep-alive here would mean that the minute was not
    // counted afresh from the second.
    polls(3);
    EXPECT_EQ(keepAlives(*board), 2u);
}

// Real time: the intervals between the polls the board saw.
std::vector<double> pollIntervalsMs(const BoardModel& board, size_t skip) {
    std::vector<double> out;
    const auto exchanges = board.stateExchanges();
    // `skip` is the index of the exchange from which the first interval is measured. With 6
    // exchanges and skip 2 the loop yields 3 intervals; with too few exchanges the result is
    // empty.
    for (size_t i = skip + 1; i < exchanges.size(); ++i) {
        out.push_back(
            std::chrono::duration<double, std::milli>(exchanges[i].when - exchanges[i - 1].when)
                .count());
    }
    return out;
}

// Takes a copy because it sorts. For an even count it returns the upper of the two middle values,
// index 4 of 8, and the vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Built on the plain board fixture because the device must run on the real clock here, not on one
// that the test moves.
class PollPeriodTest : public SimBoardTest {};

// Flashing times alone cost no polls: only an LED that is lit flashes.
TEST_F(PollPeriodTest, Every900MsAndEvery125MsWhileAFlashingRaidLedIsLit) {
    struct Case {
        const char* what;
        bool flashing;
        bool lit;
        int32_t period;
        size_t polls;
    };
    for (const Case c :
         {Case{"steady", false, false, 900, 3}, Case{"flashing times, dark", true, false, 900, 3},
          Case{"flashing, lit", true, true, 125, 8}}) {
        SCOPED_TRACE(c.what);
        simbus::SimBus::instance().clear();
        auto board = BoardModel::extended();
        simbus::SimBus::instance().attach("1-1", board);
        UsbDioDevice device;
        ASSERT_EQ(device.openDevice("X0000001"), NoError);
        if (c.flashing) {
            for (uint32_t i = 0; i < device.getCount(IoRaidLeds); ++i) {
                device.configurePoint(IoRaidLeds, i, 1, 125, 125);
            }
        }
        if (c.lit) {
            device.setValue(IoRaidLeds, 0, 1);
        }
        EXPECT_EQ(device.getPollPeriod(), c.period);
        const size_t before = board->stateExchanges().size();
        ASSERT_EQ(device.startApiThread(), NoError);
        // Two exchanges at start, then the polls.
        ASSERT_TRUE(
            waitUntil([&] { return board->stateExchanges().size() >= before + 2 + c.polls; },
                      std::chrono::milliseconds(c.period * (c.polls + 1) * 4)));
        device.closeDevice();
        const std::vector<double> intervals = pollIntervalsMs(*board, before + 1);
        ASSERT_GE(intervals.size(), c.polls);
        const double m = median(intervals);
        EXPECT_GE(m, c.period * 0.85);
        EXPECT_LT(m, c.period * 2.0);
        simbus::SimBus::instance().clear();
    }
}

TEST_F(ApiThreadTest, OutputChangeReachesTheBoardWithinOnePass) {
    open(BoardModel::extended(), "X0000001");
    start();  // the clock stands still from here: no poll is ever due
    ASSERT_EQ(board->point(1, 1), 1);
    const size_t before = exchangeCount(*board);
    ASSERT_EQ(device.setOutput(1, 1), NoError);
    // The board holds the inverse of the API's state here: switching the output to 1 takes its
    // point from 1 to 0.
    ASSERT_TRUE(waitUntil([&] { return board->point(1, 1) == 0; }));
    const auto exchanges = board->stateExchanges();
    ASSERT_GT(exchanges.size(), before);
    // With no poll due, the first exchange after the change must be the one that writes it.
    EXPECT_TRUE(exchanges[before].write);
    // The board changes before the device has taken in the reply, so settling is waited for on its
    // own.
    EXPECT_TRUE(waitUntil([&] { return device.outputsSettled(); }));

    // Giving an input another normal state is reported after the exchange it causes.
    ASSERT_EQ(device.setInputNormalState(1, 0), NoError);
    // The level has not moved. It is still 1, and against the new normal state 0 that now counts
    // as state 1.
    EXPECT_TRUE(log.waitForEvent({1, IoInputs, 1, 1}));
}

// On the steady clock the thread waits about 900 ms from one poll to the next; what
// changes the state report must end that wait. Each change is made right after a poll.
TEST_F(ApiThreadTest, ChangesEndTheWaitForTheNextPoll) {
    open(BoardModel::extended(), "X0000001", false);
    start();
    ASSERT_EQ(device.getPollPeriod(), 900);
    ASSERT_EQ(board->point(boardsim::code::Output, 1), 1);
    ASSERT_EQ(board->point(boardsim::code::Output, 2), 1);
    const std::optional<uint16_t> dark = board->point(boardsim::code::RaidLed, 0);
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<bool()> reached;
    };
    const Case cases[] = {
        {"output order", [&] { device.setOutput(1, 1); },
         [&] { return board->point(boardsim::code::Output, 1) == 0; }},
        // An output keeps its logical value, so its level on the board flips.
        {"output polarity", [&] { device.setOutputNormalState(2, 0); },
         [&] { return board->point(boardsim::code::Output, 2) == 0; }},
        // Reported after the exchange the new normal state causes.
        {"input polarity", [&] { device.setInputNormalState(1, 0); },
         [&] {
             return log.count({1, IoInputs, 1, 1}) == 1;
         }},
        {"lit LED", [&] { device.setValue(IoRaidLeds, 0, 1); },
         [&] { return board->point(boardsim::code::RaidLed, 0) != dark; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t polled = exchangeCount(*board);
        ASSERT_TRUE(waitUntil([&] { return exchangeCount(*board) > polled; }));
        const Clock::time_point changed = Clock::now();
        c.change();
        ASSERT_TRUE(waitUntil(c.reached));
        EXPECT_LT(msBetween(changed, Clock::now()), 250) << "not before the next poll";
    }

    // A lit LED that starts to flash at 125 ms: the poll after the change is the first of
    // many 125 ms apart, not one 900 ms after the last.
    const size_t polled = exchangeCount(*board);
    ASSERT_TRUE(waitUntil([&] { return exchangeCount(*board) > polled; }));
    const size_t before = exchangeCount(*board);
    const Clock::time_point changed = Clock::now();
    device.configurePoint(IoRaidLeds, 0, static_cast<uint8_t>(device.getNormalState(IoRaidLeds, 0)),
                          125, 125);
    EXPECT_EQ(device.getPollPeriod(), 125);
    ASSERT_TRUE(waitUntil([&] { return exchangeCount(*board) >= before + 2; }));
    EXPECT_LT(msBetween(changed, board->stateExchanges()[before + 1].when), 500);
}

TEST_F(ApiThreadTest, SixtyByteReportTravelsInTwoWindows) {
    auto model = std::make_shared<BoardModel>(boardsim::Protocol::Extended);
    std::vector<uint8_t> codes(29, boardsim::code::PoeVoltage);  // bytes 0..57
    codes.insert(codes.end(), 8, boardsim::code::Output);        // byte 58
    codes.insert(codes.end(), 8, boardsim::code::Input);         // byte 59
    model->setSerial("W60")
        .setTypeText("WIDE")
        .setProductId(kExtendedBoardProductId)
        .setLayout(codes);
    ASSERT_EQ(model->reportSize(), 60u);
    model->setPoint(boardsim::code::PoeVoltage, 28, 0x1234);  // bytes 56 and 57
    open(model, "W60");
    // Voltage 28 lies at bytes 2 * 28 = 56 and 57, beyond the first window, so a right value
    // proves that opening reads the second window too.
    EXPECT_EQ(device.getValue(IoPoeVoltage, 28), 0x1234);

    board->clearRecords();
    start();
    const auto exchanges = board->stateExchanges();
    ASSERT_GE(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].offset, 0);
    // The first window covers bytes 0..53 and leaves 54..59 for the second.
    EXPECT_EQ(exchanges[1].offset, 54);

    // The outputs are in byte 58, so this change can reach the board only through the second
    // window.
    ASSERT_EQ(device.setOutput(3, 1), NoError);
    EXPECT_TRUE(waitUntil([&] { return board->point(1, 3) == 0; }));
    board->setInput(2, false);  // its report carries the window at 54
    EXPECT_TRUE(log.waitForEvent({1, IoInputs, 2, 1}));
}

struct UnsolicitedCase {
    const char* what;
    std::function<std::shared_ptr<BoardModel>()> make;
    const char* serial;
};

void PrintTo(const UnsolicitedCase& c, std::ostream* os) {
    *os << c.what;
}

class UnsolicitedTest : public ApiThreadTest,
                        public ::testing::WithParamInterface<UnsolicitedCase> {};

TEST_P(UnsolicitedTest, InputReportReachesTheCallbacksWithoutAPoll) {
    open(GetParam().make(), GetParam().serial);
    device.setInputCallback([&](int32_t index, int32_t state, UsbDioDevice*) {
        std::lock_guard<std::mutex> lock(recordMutex);
        inputs.emplace_back(index, state);
    });
    start();
    {
        std::lock_guard<std::mutex> lock(recordMutex);
        // The report-all at start calls this callback as well; its entries are dropped so that
        // only the change made below is left to compare.
        inputs.clear();
    }
    const size_t before = exchangeCount(*board);
    board->setInput(3, false);
    ASSERT_TRUE(log.waitForEvent({1, IoInputs, 3, 1}));
    // The clock stands still, so no poll is due, and an unchanged count shows that the board's own
    // report carried the input.
    EXPECT_EQ(exchangeCount(*board), before);  // no exchange brought it
    // Closing ends the thread, so the list is final when read. The mutex is taken only afterwards:
    // held during the close, it could block a callback that the close is waiting for.
    device.closeDevice();
    std::lock_guard<std::mutex> lock(recordMutex);
    EXPECT_EQ(inputs, (std::vector<std::pair<int32_t, int32_t>>{{3, 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, UnsolicitedTest,
    ::testing::Values(UnsolicitedCase{"Command4", [] { return BoardModel::basic(); }, "B0000001"},
                      UnsolicitedCase{"Command7", [] { return BoardModel::extended(); },
                                      "X0000001"}),
    [](const ::testing::TestParamInfo<UnsolicitedCase>& p) { return p.param.what; });

TEST_F(ApiThreadTest, BoardErrorNoticeIsPassedOnAndOtherCommandsIgnored) {
    open(BoardModel::extended(), "X0000001");
    device.setErrorCallback([&](int32_t code, UsbDioDevice*) {
        std::lock_guard<std::mutex> lock(recordMutex);
        errorCodes.push_back(code);
    });
    start();
    boardsim::Report other{};
    other[1] = 9;
    board->sendRaw(other);
    // 0xF3 as a signed byte is 243 - 256 = -13, which has to arrive at the callbacks as
    // FlashError.
    board->sendErrorNotice(static_cast<int8_t>(0xF3));
    ASSERT_TRUE(log.waitForError(FlashError));
    polls(2);
    EXPECT_TRUE(device.isRunning());
    EXPECT_EQ(log.errors(), std::vector<int32_t>{FlashError});
    device.closeDevice();
    std::lock_guard<std::mutex> lock(recordMutex);
    // ThreadStopped is in this list and not in the log check above because the device has been
    // closed in between.
    EXPECT_EQ(errorCodes, (std::vector<int32_t>{FlashError, ThreadStopped}));
}

TEST_F(ApiThreadTest, CloseFromACallbackStopsTheThreadWithoutDeadlock) {
    open(BoardModel::extended(), "X0000001");
    start();
    device.setEventCallback(
        [&](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice* d) {
            log.add({kind, type, index, value});
            // The closing notices come through this callback too, and the condition keeps them
            // from asking for another close.
            if (kind == 1) {
                d->closeDevice();
            }
        });
    board->setInput(0, false);
    ASSERT_TRUE(log.waitForError(ThreadStopped));
    EXPECT_EQ(device.getStatus(), NotOpen);
    // A thread can't join itself, so the close inside the callback leaves this part to a call from
    // another thread.
    device.closeDevice();  // finishes the close the callback asked for
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1"));
    EXPECT_EQ(device.getInputCount(), 0u);
}

TEST_F(ApiThreadTest, ClearingTheCallbackWaitsForTheOneInProgress) {
    open(BoardModel::extended(), "X0000001");
    start();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    device.setEventCallback([&](int32_t kind, int32_t, int32_t, int32_t, UsbDioDevice*) {
        // Other kinds return at once, so the notice of the ending thread can't get stuck in the
        // wait below.
        if (kind != 1) {
            return;
        }
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    board->setInput(0, false);
    {
        std::unique_lock<std::mutex> lock(m);
        // EXPECT and not ASSERT: leaving the test here would destroy the mutex and condition
        // variable while the callback may still be waiting on them.
        EXPECT_TRUE(cv.wait_for(lock, 3s, [&] { return entered; }));
    }
    std::atomic<bool> cleared{false};
    std::thread clearer([&] {
        device.setEventCallback(nullptr);
        cleared = true;
    });
    // The pause gives a call that returns too early time to show itself. On a slow machine it may
    // miss one, but it can't fail a correct device.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(cleared.load());
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    clearer.join();
    EXPECT_TRUE(cleared.load());
}

TEST_F(ApiThreadTest, StartAndCloseRacingLeaveAClosedDevice) {
    open(BoardModel::extended(), "X0000001");
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        // The result is ignored because either order is allowed: the start may come before the
        // close or find the device already closed.
        std::thread starter([&] { device.startApiThread(); });
        std::thread closer([&] { device.closeDevice(); });
        starter.join();
        closer.join();
        EXPECT_EQ(device.getStatus(), NotOpen);
        device.closeDevice();
        EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1"));
        // Reopening prepares the next round and also shows that the port is really free again.
        ASSERT_EQ(device.openDevice("X0000001"), NoError);
    }
}

// A new thread that has not run yet (a loaded machine) is not reported as stopped, is not
// started twice, and a close meanwhile joins it before the board is released.
TEST_F(ApiThreadTest, SlowStartCountsAsRunningAndCloseJoinsIt) {
    open(BoardModel::extended(), "X0000001");
    device.setStartHook(gate.hook());
    const size_t before = exchangeCount(*board);
    const int32_t started = device.startApiThread();
    // From here until the release the new thread is held inside the hook, so the checks below meet
    // it in exactly that state.
    ASSERT_TRUE(gate.waitEntered(1));
    ASSERT_EQ(started, NoError);
    EXPECT_EQ(device.getStatus(), NoError);
    ASSERT_EQ(device.startApiThread(), NoError);  // the starting thread is the one
    EXPECT_EQ(gate.entered(), 1);

    // The close needs a thread of its own, as it blocks in its join until the gate opens.
    std::thread closer([&] { device.closeDevice(); });
    // The close has begun (its first step) while the thread still waits to run.
    EXPECT_TRUE(waitUntil([&] { return device.getStatus() == NotOpen; }));
    // Released only after the status has changed; any earlier, and the thread could find the
    // device still open and begin its exchanges.
    gate.release();
    closer.join();
    EXPECT_EQ(device.getStatus(), NotOpen);
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1"));
    EXPECT_EQ(gate.entered(), 1);
    EXPECT_EQ(exchangeCount(*board), before);  // it found the device closing and left
    // A thread that never got to work announces no stop either.
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(ApiThreadTest, SlowStartRunsOnceReleased) {
    open(BoardModel::extended(), "X0000001");
    device.setStartHook(gate.hook());
    ASSERT_EQ(device.startApiThread(), NoError);
    ASSERT_TRUE(gate.waitEntered(1));
    gate.release();
    // This is a total that includes the exchanges made by opening, unlike the relative counts in
    // start().
    ASSERT_TRUE(waitUntil([&] { return exchangeCount(*board) >= 3; }));
    EXPECT_TRUE(device.isRunning());
    board->setInput(2, false);
    EXPECT_TRUE(log.waitForEvent({1, IoInputs, 2, 1}));
}

struct BasicCase {
    const char* what;
    size_t reportBytes;
    uint32_t words;   // max-power words that fit bytes 0..26
    uint32_t inputs;  // one at byte 26 when the report has 27 bytes
    // Whether points lie beyond the window, in which case exactly one log line is expected.
    bool dropped;
};

void PrintTo(const BasicCase& c, std::ostream* os) {
    *os << c.what;
}

class BasicWindowTest : public ApiThreadTest, public ::testing::WithParamInterface<BasicCase> {};

// A basic board takes every command 2 as the window at offset 0: only that window is
// exchanged, and points beyond its 27 bytes are not used.
TEST_P(BasicWindowTest, OneWindowAtOffsetZeroAndPointsBeyondItDropped) {
    const BasicCase& c = GetParam();
    // 8 inputs (byte 0), 8 outputs (byte 1), max-power words from byte 2, inputs after.
    std::vector<uint8_t> codes(8, boardsim::code::Input);
    codes.insert(codes.end(), 8, boardsim::code::Output);
    // For 26 bytes this gives (26 - 2) / 2 = 12 words, for 30 bytes 14. Word i begins at byte 2 +
    // 2i, so word 11 ends at byte 25 while word 12 would need bytes 26 and 27 and no longer fits.
    const size_t words = c.reportBytes == 27 ? 12 : (c.reportBytes - 2) / 2;
    codes.insert(codes.end(), words, boardsim::code::PoeMaxPower);
    if (c.reportBytes == 27) {
        codes.insert(codes.end(), 8, boardsim::code::Input);
    }
    auto model = std::make_shared<BoardModel>(boardsim::Protocol::Basic);
    model->setSerial("B27")
        .setTypeText("DIOB")
        .setProductId(kBasicBoardProductId)
        .setLayout(codes)
        .setLayoutCommand(boardsim::LayoutCommand::Answer);
    ASSERT_EQ(model->reportSize(), c.reportBytes);
    // Created before the open, because the line about dropped points is written while the layout
    // is taken in.
    LogCapture lines;
    open(model, "B27");
    EXPECT_EQ(device.getCount(IoPoeMaxPower), c.words);
    EXPECT_EQ(device.getInputCount(), c.inputs);
    // One line for the board and not one for each point: the 30-byte layout loses two words but
    // logs once.
    EXPECT_EQ(lines.matching({"B27", "basic"}).size(), c.dropped ? 1u : 0u);
    for (const auto& line : lines.matching({"B27", "basic"})) {
        EXPECT_EQ(line.first, 75);
    }

    for (uint32_t i = 0; i < c.words; ++i) {
        // A different value for each word makes a shifted or swapped word show up. They are set
        // before the thread starts and must survive its first exchanges.
        ASSERT_EQ(device.setValue(IoPoeMaxPower, i, 0x1000 + i), NoError);
    }
    start();
    polls(2);
    for (uint32_t i = 0; i < c.words; ++i) {
        EXPECT_EQ(board->point(boardsim::code::PoeMaxPower, i), 0x1000 + i) << i;
        EXPECT_EQ(device.getValue(IoPoeMaxPower, i), static_cast<int32_t>(0x1000 + i)) << i;
    }
    for (const boardsim::StateExchange& e : board->stateExchanges()) {
        EXPECT_EQ(e.command, 2);
    }
    // The last usable input is the edge case: with 27 bytes it is input 15 in byte 26, the final
    // byte of the window.
    board->setInput(c.inputs - 1, false);
    EXPECT_TRUE(log.waitForEvent({1, IoInputs, static_cast<int32_t>(c.inputs - 1), 1}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, BasicWindowTest,
                         ::testing::Values(BasicCase{"Bytes26", 26, 12, 8, false},
                                           BasicCase{"Bytes27", 27, 12, 16, false},
                                           BasicCase{"Bytes30", 30, 12, 8, true}),
                         [](const ::testing::TestParamInfo<BasicCase>& p) { return p.param.what; });

}  // namespace
}  // namespace korvel::test
