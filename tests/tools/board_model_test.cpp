// The board firmware model checked against the protocol's own facts, not against the
// plug-in's code: check values, message layouts, window offsets, packing rules.
#include "boardsim/board_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>

#include "boardsim/firmware_crc.h"

namespace boardsim {
namespace {

using namespace std::chrono_literals;

Report sealed(Report r) {
    r[0] = 0xAA;
    r[63] = static_cast<uint8_t>(firmwareCrcXmodem(r.data(), 63));
    return r;
}

Report request(uint8_t command) {
    Report r{};
    r[1] = command;
    return sealed(r);
}

bool checkOk(const Report& r) {
    return r[0] == 0xAA && r[63] == static_cast<uint8_t>(firmwareCrcXmodem(r.data(), 63));
}

uint16_t le16(const Report& r, size_t at) {
    return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}

// Everything the board has queued, late replies included.
std::vector<Report> drainAll(BoardModel& board) {
    return board.takeDue(Clock::now() + 1h);
}

Report ask(BoardModel& board, const Report& req) {
    board.receive(req.data(), req.size());
    auto out = drainAll(board);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Report{} : out.back();
}

std::string text(const Report& r, size_t at) {
    return reinterpret_cast<const char*>(&r[at]);
}

TEST(FirmwareCrc, CheckValuesOfTheLink) {
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(firmwareCrcXmodem(digits, 9), 0x31C3);
    EXPECT_EQ(firmwareCrcArc(digits, 9), 0xBB3D);
    Report cleared{};
    cleared[0] = 0xAA;
    EXPECT_EQ(firmwareCrcXmodem(cleared.data(), 63) & 0xFF, 0xF3);
    cleared[1] = 1;
    EXPECT_EQ(firmwareCrcXmodem(cleared.data(), 63) & 0xFF, 0x2F);
}

TEST(BoardModel, InformationReplyFields) {
    auto board = BoardModel::extended();
    board->setTypeText("DIOX").setFirmware("2.31").setInfoValue(0x01020304);
    board->setWatchdogResetFlag(true);
    Report req = request(1);
    req[4] = 0;
    req = sealed(req);
    const Report reply = ask(*board, req);
    EXPECT_TRUE(checkOk(reply));
    EXPECT_EQ(reply[1], 1);
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(text(reply, 9), "DIOX");
    EXPECT_EQ(text(reply, 19), "2.31");
    EXPECT_EQ(reply[36] & 1, 1);  // extended protocol
    EXPECT_EQ(reply[44], 0x04);
    EXPECT_EQ(reply[47], 0x01);
    EXPECT_EQ(reply[48], 1);
    EXPECT_EQ(ask(*BoardModel::basic(), req)[36] & 1, 0);
}

TEST(BoardModel, ConfigurationBlockLayoutAndPieces) {
    auto board = BoardModel::extended();
    board->setBoardSerial("SN-77").setName("Gate house").setBlockText("third");
    const std::vector<uint8_t> block = board->configBlock();
    ASSERT_EQ(block.size(), 147u);
    EXPECT_EQ(block[0], 0xAA);
    EXPECT_STREQ(reinterpret_cast<const char*>(&block[1]), "SN-77");
    EXPECT_STREQ(reinterpret_cast<const char*>(&block[65]), "Gate house");
    EXPECT_STREQ(reinterpret_cast<const char*>(&block[129]), "third");
    const uint16_t crc = firmwareCrcArc(block.data(), 145);
    EXPECT_EQ(block[145], crc & 0xFF);
    EXPECT_EQ(block[146], crc >> 8);

    std::vector<uint8_t> assembled;
    for (auto [offset, len] : {std::pair{0, 51}, {51, 51}, {102, 45}}) {
        Report req = request(3);
        req[5] = static_cast<uint8_t>(offset);
        req[7] = static_cast<uint8_t>(len);
        const Report reply = ask(*board, sealed(req));
        EXPECT_EQ(reply[2], 0);
        assembled.insert(assembled.end(), &reply[12], &reply[12] + len);
    }
    EXPECT_EQ(assembled, block);

    Report tooLong = request(3);
    tooLong[5] = 102;
    tooLong[7] = 51;
    EXPECT_EQ(static_cast<int8_t>(ask(*board, sealed(tooLong))[2]), -11);

    board->setBlockCrcBroken(true);
    const auto broken = board->configBlock();
    EXPECT_NE(broken[145] | (broken[146] << 8), crc);
    board->setBlockCrcBroken(false);
    board->setBlockPreamble(0x55);
    EXPECT_EQ(board->configBlock()[0], 0x55);
}

TEST(BoardModel, IoLayoutInPiecesOf57) {
    auto board = BoardModel::extended();
    std::vector<uint8_t> codes(200);
    for (size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<uint8_t>(i % 5);
    }
    board->setLayout(codes);
    for (uint8_t offset : std::initializer_list<uint8_t>{0, 57, 114, 171}) {
        Report req = request(5);
        req[4] = offset;
        const Report reply = ask(*board, sealed(req));
        EXPECT_EQ(reply[4], offset);
        EXPECT_EQ(reply[5], 200);
        for (size_t i = 0; i < 57; ++i) {
            const size_t at = offset + i;
            EXPECT_EQ(reply[6 + i], at < 200 ? codes[at] : 0) << at;
        }
    }
}

TEST(BoardModel, BasicBoardAnswersLayoutThroughCommandTwo) {
    auto board = BoardModel::basic();
    EXPECT_EQ(static_cast<int8_t>(ask(*board, request(5))[2]), -8);

    board->setLayout({0, 1, 1, 1, 1, 0, 0, 0});
    Report reply = ask(*board, request(2));
    EXPECT_EQ(reply[5], 4);  // inputs
    EXPECT_EQ(reply[6], 4);  // outputs
    EXPECT_EQ(reply[8], 0x1E);

    board->setLayout({0x41, 0, 0, 0, 0, 0, 0, 0});
    reply = ask(*board, request(2));
    EXPECT_EQ(reply[8], 0x01);
    EXPECT_EQ(reply[9], 0x00);

    board->setLayoutCommand(LayoutCommand::Silent);
    const Report req = request(5);
    board->receive(req.data(), req.size());
    EXPECT_TRUE(drainAll(*board).empty());
}

// Codes 0, 0, 5, 1 on a basic board: inputs at bits 0 and 1, the watchdog word in bytes
// 1 and 2, the output at bit 24; four bytes.
TEST(BoardModel, PackingRules) {
    auto board = std::make_shared<BoardModel>(Protocol::Basic);
    board->setLayout({0, 0, 5, 1});
    EXPECT_EQ(board->reportSize(), 4u);
    board->setPoint(code::Input, 0, 0);
    board->setPoint(code::Watchdog, 0, 0x1234);
    board->setPoint(code::Output, 0, 1);
    const auto image = board->image();
    EXPECT_EQ(image, (std::vector<uint8_t>{0x02, 0x34, 0x12, 0x01}));

    // A code the firmware does not know takes its bit and makes no point.
    board->setLayout({0, 13, 0});
    EXPECT_EQ(board->pointCount(code::Input), 2u);
    EXPECT_EQ(board->image(), (std::vector<uint8_t>{0x05}));

    // The basic protocol keeps only the low code bits: 0x81 is an output there.
    board->setLayout({0x81, 0x41});
    EXPECT_EQ(board->pointCount(code::Output), 2u);
    auto extended = std::make_shared<BoardModel>(Protocol::Extended);
    extended->setLayout({0x81, 0x41});
    EXPECT_EQ(extended->pointCount(code::Output), 1u);
}

TEST(BoardModel, ExtendedWindowsAtStepsOf54) {
    auto board = BoardModel::poe(8);  // 84-byte report: two windows
    ASSERT_GT(board->reportSize(), 56u);
    ASSERT_LE(board->reportSize(), 110u);
    const size_t lastWord = board->pointCount(code::PoeMaxPower) - 1;
    board->setPoint(code::PoeMaxPower, lastWord, 0xBEEF);
    const size_t at = board->reportSize() - 2;  // the last word ends the report

    Report req = request(6);
    req[5] = 54;
    const Report reply = ask(*board, sealed(req));
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(le16(reply, 5), 54);
    EXPECT_EQ(le16(reply, 7 + (at - 54)), 0xBEEF);
    // Past the report the window is zero.
    EXPECT_EQ(reply[7 + (board->reportSize() - 54)], 0);

    const auto seen = board->stateExchanges();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].command, 6);
    EXPECT_EQ(seen[0].offset, 54);
    EXPECT_FALSE(seen[0].write);
    EXPECT_EQ(seen[0].window.size(), 56u);
}

TEST(BoardModel, WriteFlagTakesOnlyWritablePoints) {
    auto board = BoardModel::extended();  // inputs bits 0..7, relay 8, outputs 9..11
    Report req = request(6);
    req[4] = 1;
    req[7] = 0x00;  // inputs: not taken
    req[8] = 0x0A;  // relay 0, output 0 = 1, output 1 = 0, output 2 = 1
    Report reply = ask(*board, sealed(req));
    EXPECT_EQ(reply[7], 0xFF);
    EXPECT_EQ(reply[8] & 0x0F, 0x0A);
    EXPECT_EQ(board->point(code::Output, 0), 0);  // the relay is output 0
    EXPECT_EQ(board->point(code::Output, 1), 1);

    req[4] = 0;  // without the flag the board keeps its outputs
    req[8] = 0x0F;
    reply = ask(*board, sealed(req));
    EXPECT_EQ(reply[8] & 0x0F, 0x0A);

    // Basic: the window travels at byte 35 and carries no offset.
    auto basic = BoardModel::basic();  // relay bit 0, outputs 1..3, inputs 4..11
    Report b = request(2);
    b[4] = 1;
    b[35] = 0x00;
    reply = ask(*basic, sealed(b));
    EXPECT_EQ(reply[35], 0xF0);
    EXPECT_EQ(basic->stateExchanges().at(0).offset, 0);
    EXPECT_TRUE(basic->stateExchanges().at(0).write);
}

// The watchdog point of the extended board: the word at bytes 3 and 4 of the report.
Report watchdogWrite(uint16_t milliseconds, uint8_t outputs) {
    Report req = request(6);
    req[4] = 1;
    req[8] = outputs;
    req[7 + 3] = static_cast<uint8_t>(milliseconds & 0xFF);
    req[7 + 4] = static_cast<uint8_t>(milliseconds >> 8);
    return sealed(req);
}

// The reply, taken at the present moment (drainAll's far future would let the watchdog
// run out).
Report askNow(BoardModel& board, const Report& req) {
    board.receive(req.data(), req.size());
    auto out = board.takeDue(Clock::now());
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Report{} : out.back();
}

// Arming, re-arming with each new value, disarming with 0, and the reset on its own clock.
TEST(BoardModel, WatchdogArmsOnEachNewValueAndResetsTheBoardWhenItRunsOut) {
    auto board = BoardModel::extended();
    ASSERT_EQ(board->pointCount(code::Watchdog), 1u);
    askNow(*board, watchdogWrite(35000, 0x00));  // relay and outputs on (raw 0)
    ASSERT_EQ(board->point(code::Watchdog, 0), 35000);
    EXPECT_TRUE(board->watchdogArmed());
    EXPECT_EQ(board->watchdogArmings(), 1);
    askNow(*board, watchdogWrite(35000, 0x00));  // the same value: no new time-out
    EXPECT_EQ(board->watchdogArmings(), 1);

    board->advanceClock(30s);
    board->takeDue(Clock::now());
    EXPECT_FALSE(board->takeReset());
    askNow(*board, watchdogWrite(65535, 0x00));  // fed: a new value, a new 65.5 s
    EXPECT_EQ(board->watchdogArmings(), 2);
    board->advanceClock(60s);  // 90 s after the first value, 60 s after the second
    board->takeDue(Clock::now());
    EXPECT_FALSE(board->takeReset());
    EXPECT_EQ(board->watchdogResets(), 0);

    // The transport is told of the next due moment: the watchdog's.
    const std::optional<Clock::time_point> due = board->nextDue();
    ASSERT_TRUE(due.has_value());
    EXPECT_LT(*due, Clock::now() + 6s);
    board->advanceClock(6s);
    EXPECT_TRUE(board->takeDue(Clock::now()).empty());
    EXPECT_TRUE(board->takeReset());
    EXPECT_FALSE(board->takeReset()) << "told once";
    EXPECT_EQ(board->watchdogResets(), 1);
    EXPECT_FALSE(board->watchdogArmed());
    for (size_t i = 0; i < board->pointCount(code::Output); ++i) {
        EXPECT_EQ(board->point(code::Output, i), 1) << "output " << i << " at rest";
    }
    EXPECT_EQ(board->point(code::Watchdog, 0), 0);
    Report info = request(1);
    EXPECT_EQ(askNow(*board, info)[48], 1) << "the watchdog-reset flag";

    // 0 disarms: no reset however long the board waits.
    askNow(*board, watchdogWrite(1000, 0x0F));
    askNow(*board, watchdogWrite(0, 0x0F));
    EXPECT_FALSE(board->watchdogArmed());
    board->advanceClock(1h);
    board->takeDue(Clock::now());
    EXPECT_FALSE(board->takeReset());
}

// A request that reaches a board whose watchdog has run out is lost in its restart.
TEST(BoardModel, ARequestAfterTheWatchdogRanOutIsNotAnswered) {
    auto board = BoardModel::extended();
    askNow(*board, watchdogWrite(100, 0x0F));
    board->advanceClock(101ms);
    board->receive(request(1).data(), 64);
    EXPECT_TRUE(board->takeDue(Clock::now()).empty());
    EXPECT_TRUE(board->takeReset());
}

TEST(BoardModel, InputChangesAreSentUnasked) {
    auto extended = BoardModel::poe(8);
    ASSERT_TRUE(extended->setPoint(code::PoeStatus, 7, 0x0101));
    auto out = drainAll(*extended);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(checkOk(out[0]));
    EXPECT_EQ(out[0][1], 7);
    const size_t offset = le16(out[0], 5);
    EXPECT_EQ(offset % 54, 0u);
    const auto image = extended->image();
    EXPECT_TRUE(std::equal(&out[0][7], &out[0][7] + std::min<size_t>(56, image.size() - offset),
                           image.begin() + static_cast<std::ptrdiff_t>(offset)));

    // Same level: nothing. Writable point: nothing.
    extended->setPoint(code::PoeStatus, 7, 0x0101);
    extended->setPoint(code::Output, 0, 0);
    EXPECT_TRUE(drainAll(*extended).empty());
    EXPECT_FALSE(extended->setPoint(code::Input, 99, 1));

    auto basic = BoardModel::basic();
    basic->setInput(7, false);
    out = drainAll(*basic);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][1], 4);
    EXPECT_EQ(out[0][35 + 1], 0x07);  // input 7 is bit 11, the last of the report

    basic->setUnsolicitedReports(false);
    basic->setInput(7, true);
    EXPECT_TRUE(drainAll(*basic).empty());
}

TEST(BoardModel, DamagedRequestsAreRefused) {
    auto board = BoardModel::extended();
    Report bad = request(1);
    bad[63] ^= 1;
    EXPECT_EQ(static_cast<int8_t>(ask(*board, bad)[2]), -6);
    bad = request(1);
    bad[0] = 0x55;
    EXPECT_EQ(static_cast<int8_t>(ask(*board, bad)[2]), -3);
    const Report req = request(1);
    board->receive(req.data(), 10);
    EXPECT_EQ(static_cast<int8_t>(drainAll(*board).at(0)[2]), -2);
    EXPECT_EQ(static_cast<int8_t>(ask(*board, request(9))[2]), -8);
    EXPECT_EQ(board->received().size(), 4u);
}

TEST(BoardModel, ReplyFaults) {
    auto board = BoardModel::extended();
    board->addFault(ReplyFault::badCheckByte(1));
    board->addFault(ReplyFault::missingPreamble(1));
    board->addFault(ReplyFault::withStatus(-8, 1, 2));
    Report r = ask(*board, request(1));
    EXPECT_EQ(r[0], 0xAA);
    EXPECT_FALSE(checkOk(r));
    r = ask(*board, request(1));
    EXPECT_NE(r[0], 0xAA);
    EXPECT_EQ(static_cast<int8_t>(ask(*board, request(1))[2]), -8);
    EXPECT_EQ(static_cast<int8_t>(ask(*board, request(1))[2]), -8);
    EXPECT_EQ(ask(*board, request(1))[2], 0);

    board->addFault(ReplyFault::silence());
    const Report req = request(1);
    board->receive(req.data(), req.size());
    EXPECT_TRUE(drainAll(*board).empty());
    board->clearFaults();

    // A late reply holds back the reports behind it.
    ReplyFault late = ReplyFault::late(200ms);
    late.reportsBefore = 2;
    board->addFault(late);
    const auto before = Clock::now();
    board->receive(req.data(), req.size());
    board->sendErrorNotice(-13);
    ASSERT_TRUE(board->nextDue().has_value());
    EXPECT_GE(*board->nextDue(), before + 200ms);
    EXPECT_TRUE(board->takeDue(Clock::now()).empty());
    const auto out = drainAll(*board);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0][1], 7);
    EXPECT_EQ(out[1][1], 7);
    EXPECT_EQ(static_cast<uint8_t>(out[1][3] - out[0][3]), 1);  // report sequence
    EXPECT_EQ(out[2][1], 1);
    EXPECT_EQ(out[3][1], 0);
    EXPECT_EQ(static_cast<int8_t>(out[3][2]), -13);
}

// Firmware that builds every reply afresh: only command, status and the reply's own
// fields; offsets, lengths, write flags and the time are not sent back.
TEST(BoardModel, RepliesWithoutEcho) {
    auto board = BoardModel::poe(8);
    board->setEchoesRequests(false).setTypeText("DIOPOE").setFlags(1);

    Report info = request(1);
    info[4] = 1;
    info[32] = 1;
    info[40] = 0x55;
    Report reply = ask(*board, sealed(info));
    EXPECT_TRUE(checkOk(reply));
    EXPECT_EQ(reply[4], 0);
    EXPECT_EQ(reply[32], 0);
    EXPECT_EQ(reply[40], 0);
    EXPECT_EQ(text(reply, 9), "DIOPOE");
    EXPECT_EQ(reply[36], 1);

    Report piece = request(3);
    piece[5] = 51;
    piece[7] = 51;
    reply = ask(*board, sealed(piece));
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(le16(reply, 5), 0);
    EXPECT_EQ(reply[7], 0);
    const auto block = board->configBlock();
    EXPECT_TRUE(std::equal(block.begin() + 51, block.begin() + 102, reply.begin() + 12));

    Report layout = request(5);
    layout[4] = 57;
    reply = ask(*board, sealed(layout));
    EXPECT_EQ(reply[4], 0);
    EXPECT_EQ(reply[5], board->layout().size());

    Report window = request(6);
    window[4] = 1;
    window[5] = 54;
    reply = ask(*board, sealed(window));
    EXPECT_EQ(reply[2], 0);
    EXPECT_EQ(reply[4], 0);
    EXPECT_EQ(le16(reply, 5), 0);
    const auto image = board->image();
    EXPECT_EQ(reply[7], image[54]);
}

TEST(BoardModel, ChatterAndBursts) {
    auto board = BoardModel::extended();
    board->sendInputReports(5);
    EXPECT_EQ(drainAll(*board).size(), 5u);
    board->setChatter(10ms);
    ASSERT_TRUE(board->nextDue().has_value());
    EXPECT_EQ(board->takeDue(*board->nextDue()).size(), 1u);
    EXPECT_EQ(board->takeDue(*board->nextDue()).size(), 1u);
    board->dropPending();
    EXPECT_FALSE(board->nextDue().has_value());
}

// The notify callback runs whenever the outbox changes, from whichever thread changed it.
TEST(BoardModel, NotifiesFromOtherThreads) {
    auto board = BoardModel::extended();
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    board->setNotify([&] {
        std::lock_guard<std::mutex> lock(m);
        ++calls;
        cv.notify_all();
    });
    std::thread t([&] {
        for (int i = 0; i < 50; ++i) {
            board->setInput(0, i % 2 == 0 ? 0 : 1);
        }
    });
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 5s, [&] { return calls == 50; }));
    }
    t.join();
    board->setNotify(nullptr);
    EXPECT_EQ(drainAll(*board).size(), 50u);
}

}  // namespace
}  // namespace boardsim
