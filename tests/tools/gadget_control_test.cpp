// The gadget's "await" command, which the VM benchmark times output writes by: it must give
// the moment of the change the host made, in nanoseconds a 32-bit build does not cut off.
// The fault commands, which the VM's fault table drives: each reaches the replies as said.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "boardsim/board_model.h"
#include "boardsim/firmware_crc.h"
#include "boardsim/point_image.h"
#include "gadget/control.h"
#include "gadget/output_log.h"

namespace {

using namespace std::chrono_literals;
using boardsim::Clock;

// A state write (command 6, window 0) with one point at `level` and the rest at rest.
std::array<uint8_t, 64> stateWrite(const boardsim::BoardModel& board, uint8_t type,
                                   uint16_t level) {
    boardsim::PointImage image;
    image.build(board.layout(), true);
    bool changed = false;
    // The set call demands a flag for whether the level changed; the helper has no use for it,
    // since the test decides what counts as a change.
    image.set(type, 0, level, changed);
    std::array<uint8_t, 64> m{};
    m[0] = 0xAA;
    m[1] = 6;
    // Byte 4 marks the message as a write.
    m[4] = 1;
    // The 56 image bytes fill bytes 7 to 62, which leaves byte 63 free for the check.
    image.copyOut(0, &m[7], 56);
    // The check covers bytes 0 to 62, so it must come after every other byte is set. Only the low
    // byte of the CRC is kept.
    m[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(m.data(), 63));
    return m;
}

std::array<uint8_t, 64> relayWrite(const boardsim::BoardModel& board, uint16_t level) {
    return stateWrite(board, boardsim::code::Output, level);
}

// The time is handed to the log instead of read from the clock, so the whole answer can be
// compared exactly. Cut to 32 bits, 5000000123 would come out as 705032827.
TEST(GadgetAwaitTest, AnswersTheChangeTheHostMadeWithItsTime) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    // Over 2^32 ns: a steady clock that has run for more than about four seconds.
    const Clock::time_point read(std::chrono::nanoseconds(5'000'000'123LL));
    const auto write = relayWrite(*board, 0);
    board->receive(write.data(), write.size());
    log.note(*board, read);
    // The arguments are the point type, its index and a time in nanoseconds. The change lies 123
    // ns after the time given, and the answer carries the new level, 0, and the moment of the
    // change.
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "await 1 0 5000000000"), "ok 0 5000000123");
    // A report that changes nothing keeps the time of the change.
    board->receive(write.data(), write.size());
    // Stamping every report would turn the answer into 6000000123, so the unchanged time shows
    // that the log compares levels.
    log.note(*board, read + 1s);
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "await 1 0 0"), "ok 0 5000000123");
}

struct Answer {
    const char* line;
    const char* answer;
};

// Each line's answer on a fresh extended board.
void expectAnswers(boardsim::BoardModel& board, std::initializer_list<Answer> cases) {
    // One board and one log serve all cases, so they run in order and whatever an accepted line
    // did would still hold for the next one.
    korvel::gadget::OutputLog log(board);
    for (const Answer& c : cases) {
        EXPECT_EQ(korvel::gadget::runCommand(board, log, c.line), c.answer) << c.line;
    }
}

// The first two lines are well formed but name no output. The others fail on their words: a
// negative number, a number with a letter after it, and a missing argument.
TEST(GadgetAwaitTest, RefusesWhatItCannotWaitFor) {
    const auto board = boardsim::BoardModel::extended();
    expectAnswers(*board, {
                              {"await 0 0 0", "refused no such output"},  // an input
                              {"await 1 99 0", "refused no such output"},
                              {"await 1 0 -1", "refused bad number"},
                              {"await 1 0 1x", "refused bad number"},
                              {"await 1 0", "refused wrong number of arguments"},
                          });
}

// A board information request (command 1), sealed.
std::array<uint8_t, 64> infoRequest() {
    std::array<uint8_t, 64> m{};
    m[0] = 0xAA;
    m[1] = 1;
    // As in stateWrite, the seal comes last, over the first 63 bytes.
    m[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(m.data(), 63));
    return m;
}

// The replies to one information request that are due by `after` from now.
std::vector<boardsim::Report> replies(boardsim::BoardModel& board,
                                      std::chrono::milliseconds after = 0ms) {
    // Each call sends a new request, so calling twice in a row shows whether a fault outlasts one
    // reply.
    const auto request = infoRequest();
    board.receive(request.data(), request.size());
    // Asking for a later moment collects delayed replies without sleeping. What is taken is gone
    // from the board, so the next call sees only its own reply.
    return board.takeDue(Clock::now() + after);
}

// Each fault is set, tried on two requests and then cleared. The clear matters: a fault left on
// would mix with the next one and spoil its checks.
TEST(GadgetFaultTest, EachFaultReachesTheRepliesUntilCleared) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    const auto run = [&](const char* line) {
        return korvel::gadget::runCommand(*board, log, line);
    };
    // A healthy board has exactly one reply due at once; the later counts are measured against
    // this.
    ASSERT_EQ(replies(*board).size(), 1u);

    ASSERT_EQ(run("fault status -9"), "ok");
    auto got = replies(*board);
    ASSERT_EQ(got.size(), 1u);
    // Byte 2 of a reply is a signed status: -9 is stored as 256 - 9 = 247, or 0xF7.
    EXPECT_EQ(static_cast<int8_t>(got[0][2]), -9);
    EXPECT_EQ(replies(*board).at(0)[2], 0xF7) << "stays until cleared";
    ASSERT_EQ(run("fault clear"), "ok");
    EXPECT_EQ(replies(*board).at(0)[2], 0);

    ASSERT_EQ(run("fault silence"), "ok");
    // Looking one second ahead tells silence from a reply that is merely late.
    EXPECT_TRUE(replies(*board, 1s).empty());
    EXPECT_TRUE(replies(*board, 1s).empty());
    ASSERT_EQ(run("fault clear"), "ok");

    ASSERT_EQ(run("fault badcheck"), "ok");
    for (int i = 0; i < 2; ++i) {
        got = replies(*board);
        ASSERT_EQ(got.size(), 1u);
        // The first byte is still right, so this fault spoils the check alone.
        EXPECT_EQ(got[0][0], 0xAA);
        EXPECT_NE(got[0][63], static_cast<uint8_t>(boardsim::firmwareCrcXmodem(got[0].data(), 63)));
    }
    ASSERT_EQ(run("fault clear"), "ok");

    ASSERT_EQ(run("fault preamble"), "ok");
    EXPECT_NE(replies(*board).at(0)[0], 0xAA);
    EXPECT_NE(replies(*board).at(0)[0], 0xAA);
    ASSERT_EQ(run("fault clear"), "ok");

    ASSERT_EQ(run("fault late 400"), "ok");
    for (int i = 0; i < 2; ++i) {
        const auto request = infoRequest();
        // Taken before the request goes in, so the measured delay can't come out below 400 ms
        // through time spent in receive.
        const auto sent = Clock::now();
        board->receive(request.data(), request.size());
        const auto due = board->nextDue();
        ASSERT_TRUE(due.has_value());
        EXPECT_GE(*due - sent, 400ms);
        // Taking the reply at its own due time needs no waiting. Were it left behind, nextDue in
        // the second round would give the old, earlier time and the delay would look too short.
        EXPECT_EQ(board->takeDue(*due).size(), 1u);
    }
    ASSERT_EQ(run("fault clear"), "ok");
    EXPECT_EQ(replies(*board).size(), 1u);
}

TEST(GadgetFaultTest, BlockCrcChatterAndLastRequest) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    const auto run = [&](const char* line) {
        return korvel::gadget::runCommand(*board, log, line);
    };
    const auto crcHolds = [&] {
        const std::vector<uint8_t> block = board->configBlock();
        // The CRC covers bytes 0 to 144 and is stored low byte first: 0x34 then 0x12 reads as
        // 0x1234. The shift binds tighter than the bitwise or.
        return boardsim::firmwareCrcArc(block.data(), 145) == (block[145] | block[146] << 8);
    };
    EXPECT_TRUE(crcHolds());
    ASSERT_EQ(run("blockcrc broken"), "ok");
    EXPECT_FALSE(crcHolds());
    ASSERT_EQ(run("blockcrc ok"), "ok");
    EXPECT_TRUE(crcHolds());

    // An idle board has nothing scheduled, so any due time after the chatter command comes from
    // the chatter. Setting it to 0 must also drop what was already scheduled.
    EXPECT_FALSE(board->nextDue().has_value());
    ASSERT_EQ(run("chatter 5"), "ok");
    ASSERT_TRUE(board->nextDue().has_value());
    ASSERT_EQ(run("chatter 0"), "ok");
    EXPECT_FALSE(board->nextDue().has_value());

    EXPECT_EQ(run("lastrequest"), "lastrequest 0");
    // Read before the request is sent, so the time in the answer can't be earlier than this one.
    const auto before = Clock::now();
    const auto request = infoRequest();
    board->receive(request.data(), request.size());
    const std::string answer = run("lastrequest");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix is 12 characters long, which is where the number is cut out below.
    ASSERT_EQ(answer.rfind("lastrequest ", 0), 0u) << answer;
    EXPECT_GE(
        std::stoll(answer.substr(12)),
        std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count());
}

// The numbers sit just outside the limits: a status must be a nonzero signed byte, and a delay of
// 60001 is one too many. A known fault name with a missing or surplus number counts as an unknown
// fault, while too many words fail on their number.
TEST(GadgetFaultTest, RefusesWhatItCannotDo) {
    const auto board = boardsim::BoardModel::extended();
    expectAnswers(*board, {
                              {"fault", "refused wrong number of arguments"},
                              {"fault loud", "refused unknown fault"},
                              {"fault late", "refused unknown fault"},
                              {"fault late 0", "refused bad number"},
                              {"fault late 60001", "refused bad number"},
                              {"fault late 5x", "refused bad number"},
                              {"fault status 0", "refused bad number"},
                              {"fault status -129", "refused bad number"},
                              {"fault status 128", "refused bad number"},
                              {"fault silence 1", "refused unknown fault"},
                              {"fault status -9 1", "refused wrong number of arguments"},
                              {"blockcrc", "refused wrong number of arguments"},
                              {"blockcrc maybe", "refused broken or ok"},
                              {"chatter -1", "refused bad number"},
                              {"chatter 60001", "refused bad number"},
                              {"chatter", "refused wrong number of arguments"},
                              {"lastrequest 1", "refused wrong number of arguments"},
                              {"clock -1", "refused bad number"},
                              {"clock 86401", "refused bad number"},
                              {"clock 1x", "refused bad number"},
                              {"clock", "refused wrong number of arguments"},
                          });
    // A reply that is due now with status 0 rules out a leftover delay, silence or status from the
    // refused lines.
    EXPECT_EQ(replies(*board).at(0)[2], 0) << "nothing refused took effect";
}

// The VM's status group jumps the board's clock instead of waiting out its watchdog: the
// board must reset just as when that time has passed, and not before.
TEST(GadgetClockTest, MovesTheBoardsClockSoItsWatchdogRunsOut) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    // The watchdog level is in milliseconds, so 35000 stands for the 35 s that the two clock steps
    // add up to.
    const auto arm = stateWrite(*board, boardsim::code::Watchdog, 35000);
    board->receive(arm.data(), arm.size());
    board->takeDue(Clock::now());
    ASSERT_TRUE(board->watchdogArmed());

    // Stopping one second short leaves room for the real time the test itself takes.
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "clock 34"), "ok");
    board->takeDue(Clock::now());
    EXPECT_FALSE(board->takeReset()) << "34 s of 35";
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "clock 1"), "ok");
    board->takeDue(Clock::now());
    EXPECT_TRUE(board->takeReset());
    EXPECT_EQ(board->watchdogResets(), 1);
}

// The wire commands of a hostile device reach the server's hooks as asked, with a sealed
// input report cut or padded to the length; without the hooks they are unknown.
TEST(GadgetWireTest, RawFloodAndStallReachTheServer) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    std::vector<std::vector<uint8_t>> raw;
    long floodRate = 0;
    long floodSeconds = 0;
    int stalls = 0;
    korvel::gadget::WireCommands wire;
    wire.sendRaw = [&](std::vector<uint8_t> bytes) { raw.push_back(std::move(bytes)); };
    wire.flood = [&](long rate, long seconds) {
        floodRate = rate;
        floodSeconds = seconds;
    };
    // The hook returns an errno value, 0 for success. Only the first call succeeds, so the order
    // of the two stall lines in the table matters.
    wire.stall = [&] { return ++stalls == 1 ? 0 : EBUSY; };
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"raw 0", "ok"},
        {"raw 1", "ok"},
        {"raw 64", "ok"},
        {"raw 65", "refused bad number"},
        {"flood 10000 60", "ok"},
        {"flood 0 60", "refused bad number"},
        {"stall", "ok"},
        {"stall", "refused the endpoint would not halt: Device or resource busy"},
        {"raw", "refused unknown command"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korvel::gadget::runCommand(*board, log, c.line, &wire), c.answer) << c.line;
    }
    // Three of the four raw lines with a length arrive; 65 is refused before the hook is called.
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_TRUE(raw[0].empty());
    EXPECT_EQ(raw[1], std::vector<uint8_t>{0xAA});
    ASSERT_EQ(raw[2].size(), 64u);
    EXPECT_EQ(raw[2][1], 7);  // an input report of the extended protocol
    EXPECT_EQ(raw[2][63], static_cast<uint8_t>(boardsim::firmwareCrcXmodem(raw[2].data(), 63)));
    // The refused flood line asked for rate 0, so the 10000 still here shows that it never reached
    // the hook.
    EXPECT_EQ(floodRate, 10000);
    EXPECT_EQ(floodSeconds, 60);
    // The same line that worked above is unknown once no hooks are passed.
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "raw 1"), "refused unknown command");
}

}  // namespace
