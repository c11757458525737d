// The board timer on the event loop: arming, cancelling, a failed wait, and a board that
// goes while its wait is pending.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "board/timestamp.h"
#include "board/trigger_board.h"
#include "board_sim.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

class BoardTimerTest : public BoardTest {
  protected:
    std::unique_ptr<CTriggerBoard> board1(boost::asio::io_context& io) { return openBoardOne(io); }
    // A hold whose release time (1 s after 1970) has long passed: the next tick releases it.
    static void expiredHold(CTriggerBoard& board) {
        board.applyOutputAction(order(1, 0, 5, true, 0));
        board.applyOutputAction(order(1, 0, 5, false, 1));
    }
};

TEST_F(BoardTimerTest, TicksReleaseExpiredHolds) {
    LoopThread loop;
    auto board = board1(loop.io());
    loop.run([&] {
        expiredHold(*board);
        EXPECT_TRUE(board->startTimer());
        EXPECT_FALSE(board->startTimer());  // one wait at a time
    });
    ASSERT_TRUE(documents_.waitForCount(2));
    EXPECT_EQ(board->getValue(IoOutputs, 0), 0);
    loop.run([&] { board.reset(); });
}

// The timer waits for the earliest release time of the board's holds and for nothing
// else: no wait while no hold has a release time, a hold due sooner brings the wait
// forward, a later one leaves it; a release time far ahead is waited for in steps.
TEST_F(BoardTimerTest, WaitsForTheEarliestReleaseTimeOnly) {
    LoopThread loop;
    auto board = board1(loop.io());
    int32_t s = 0;
    int32_t ms = 0;
    getTimestamp(s, ms);
    const int64_t now = int64_t{s} * 1000 + ms;
    const auto release = [](int32_t index, int32_t action, int64_t moment) {
        TriggerEvent e = order(1, index, action, false, static_cast<int32_t>(moment / 1000));
        e.milliseconds = static_cast<int32_t>(moment % 1000);
        return e;
    };
    loop.run([&] {
        EXPECT_TRUE(board->startTimer());
        EXPECT_FALSE(board->isTimerWaiting()) << "nothing held";
        board->applyOutputAction(order(1, 0, 5, true, s));
        EXPECT_FALSE(board->isTimerWaiting()) << "a hold without a release time";
        const auto before = std::chrono::steady_clock::now();
        board->applyOutputAction(release(0, 5, now + 600000));  // ten minutes ahead
        ASSERT_TRUE(board->timerWaitEnd().has_value());
        EXPECT_GE(*board->timerWaitEnd(), before + CTriggerBoard::kLongestWait);
        EXPECT_LE(*board->timerWaitEnd(),
                  std::chrono::steady_clock::now() + CTriggerBoard::kLongestWait);

        board->applyOutputAction(order(1, 1, 6, true, s));
        board->applyOutputAction(release(1, 6, now + 300));
        ASSERT_TRUE(board->timerWaitEnd().has_value());
        const auto sooner = *board->timerWaitEnd();
        EXPECT_LE(sooner, std::chrono::steady_clock::now() + 300ms) << "brought forward";
        board->applyOutputAction(order(1, 2, 7, true, s));
        board->applyOutputAction(release(2, 7, now + 5000));
        EXPECT_EQ(board->timerWaitEnd(), sooner) << "a later release leaves the wait";
    });
    ASSERT_TRUE(documents_.waitForCount(4));
    EXPECT_EQ(documents_.documents().size(), 4u) << "output 1 off, the others still on";
    EXPECT_EQ(board->getValue(IoOutputs, 1), 0);
    EXPECT_EQ(board->getValue(IoOutputs, 2), 1);
    loop.run([&] {
        EXPECT_TRUE(board->isTimerWaiting()) << "for output 2";
        board->applyOutputAction(release(0, 5, now));
        board->applyOutputAction(release(2, 7, now));
    });
    ASSERT_TRUE(documents_.waitForCount(6));
    loop.run([&] {
        EXPECT_FALSE(board->isTimerWaiting()) << "nothing left to release";
        EXPECT_TRUE(board->isTimerRunning());
    });
    EXPECT_EQ(board->getValue(IoOutputs, 0), 0);
    EXPECT_EQ(board->getValue(IoOutputs, 2), 0);
    loop.run([&] { board.reset(); });
}

double msSince(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// An order that ends action `action` on `index` at `moment` (ms since 1970).
TriggerEvent releaseAt(int32_t index, int32_t action, int64_t moment) {
    TriggerEvent e = order(1, index, action, false, static_cast<int32_t>(moment / 1000));
    e.milliseconds = static_cast<int32_t>(moment % 1000);
    return e;
}

// The wall clock, the time base of release times, steps while the timer waits on the
// steady clock. A step forward over a release time is seen within one short wait; after
// a step back the release comes when the wall clock reaches it again.
TEST_F(BoardTimerTest, WallClockStepsAreSeenAtOnce) {
    LoopThread loop;
    auto board = board1(loop.io());
    std::atomic<int64_t> stepped{0};  // microseconds
    const auto wall = [&stepped] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count() +
               stepped.load();
    };
    const auto hold = [&](int32_t index, int32_t action, int64_t aheadMs) {
        loop.run([&] {
            const int64_t now = wall() / 1000;
            board->applyOutputAction(
                order(1, index, action, true, static_cast<int32_t>(now / 1000)));
            board->applyOutputAction(releaseAt(index, action, now + aheadMs));
        });
    };
    loop.run([&] {
        board->setWallClock(wall);
        EXPECT_TRUE(board->startTimer());
    });

    hold(0, 5, 5000);
    ASSERT_TRUE(documents_.waitForCount(1));
    stepped += 10000000;
    Clock::time_point steppedAt = Clock::now();
    ASSERT_TRUE(documents_.waitForCount(2));
    EXPECT_LT(msSince(steppedAt), 250) << "not at the end of a long wait";
    EXPECT_NE(documents_.documents()[1].find(R"(<Output Number="0" Alarm="0")"), std::string::npos);

    hold(1, 6, 300);
    ASSERT_TRUE(documents_.waitForCount(3));
    stepped -= 10000000;
    EXPECT_FALSE(documents_.waitForCount(4, 700ms)) << "released before the wall clock got there";
    EXPECT_EQ(board->getValue(IoOutputs, 1), 1);
    stepped += 10000000;
    steppedAt = Clock::now();
    ASSERT_TRUE(documents_.waitForCount(4));
    EXPECT_LT(msSince(steppedAt), 250);
    EXPECT_EQ(board->getValue(IoOutputs, 1), 0);
    loop.run([&] { board.reset(); });
}

// An order applied on a host's thread hands the loop only what can bring a release
// sooner: one that lets go sets a release time, one with alarm sets none, so it leaves the
// loop asleep (the output and its report need no loop). A wait that then ends before any
// release is due finds nothing and waits again.
TEST_F(BoardTimerTest, OnlyAnOrderThatLetsGoWakesTheLoop) {
    boost::asio::io_context io;
    auto board = board1(io);
    ASSERT_TRUE(board->startTimer());
    io.poll();
    io.restart();
    board->applyOutputAction(order(1, 0, 5, true, 0));
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    ASSERT_TRUE(documents_.waitForCount(1));
    EXPECT_EQ(io.poll(), 0u) << "an order with alarm posted work to the loop";
    EXPECT_FALSE(board->isTimerWaiting());
    io.restart();
    int32_t s = 0;
    int32_t ms = 0;
    getTimestamp(s, ms);
    const int64_t soon = int64_t{s} * 1000 + ms + 300;
    TriggerEvent release = order(1, 0, 5, false, static_cast<int32_t>(soon / 1000));
    release.milliseconds = static_cast<int32_t>(soon % 1000);
    board->applyOutputAction(release);
    io.poll();
    ASSERT_TRUE(board->isTimerWaiting()) << "the release time was not handed to the loop";
    io.restart();
    // The hold taken again before its release: the pending wait ends, releases nothing.
    board->applyOutputAction(order(1, 0, 5, true, 0));
    io.run_for(std::chrono::milliseconds(800));
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    EXPECT_EQ(documents_.documents().size(), 1u);
    EXPECT_FALSE(board->isTimerWaiting()) << "nothing left to wait for";
}

TEST_F(BoardTimerTest, PlaceholderTimerNeverRuns) {
    TiXmlElement config("Device");
    config.SetAttribute("Number", 1);
    LoopThread loop;
    CTriggerBoard placeholder(loop.io(), actions_, documents_.sink(), config);
    loop.run([&] {
        EXPECT_FALSE(placeholder.startTimer());
        EXPECT_FALSE(placeholder.isTimerRunning());
    });
    loop.stop();
}

// A cancelled timer stays stopped, also when its wait had expired and its handler was
// already queued: no release, no document, no log line.
TEST_F(BoardTimerTest, CancelledTimerDoesNothing) {
    LogCapture log;
    boost::asio::io_context io;
    auto board = board1(io);
    expiredHold(*board);
    documents_.waitForCount(1);
    ASSERT_TRUE(board->startTimer());
    std::this_thread::sleep_for(100ms);  // let the wait expire
    boost::asio::post(io, [&] { board->cancelTimer(); });
    io.run();
    EXPECT_FALSE(board->isTimerRunning());
    EXPECT_FALSE(board->startTimer());
    EXPECT_EQ(documents_.documents().size(), 1u);
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    EXPECT_TRUE(log.all().empty());
}

// The board goes while its wait is pending, expired or not: the handler left on the loop
// must not touch it (the sanitizers see any use of the freed board).
TEST_F(BoardTimerTest, BoardDestroyedWithItsWaitPending) {
    for (const bool expired : {false, true}) {
        SCOPED_TRACE(expired ? "expired wait" : "waiting");
        boost::asio::io_context io;
        auto board = board1(io);
        expiredHold(*board);
        ASSERT_TRUE(board->startTimer());
        if (expired) {
            std::this_thread::sleep_for(100ms);
        }
        // The timer service notices the expiry before the posted work runs.
        boost::asio::post(io, [&] { boost::asio::post(io, [&] { board.reset(); }); });
        io.run();
        EXPECT_EQ(board, nullptr);
        simbus::SimBus::instance().clear();
    }
}

TEST_F(BoardTimerTest, FailedWaitStopsTheBoardForGood) {
    LogCapture log;
    LoopThread loop;
    auto board = board1(loop.io());
    EventLog events;
    events.attach(*board);
    ASSERT_EQ(board->startApiThread(), 0);
    ASSERT_TRUE(events.waitForEvent({1, IoInputs, 0, 0}));  // the start reports every input
    loop.run([&] {
        board->startTimer();
        board->onTimer(boost::asio::error::make_error_code(boost::asio::error::bad_descriptor));
        EXPECT_FALSE(board->isTimerRunning());
        expiredHold(*board);
    });
    // The event callback is gone: a changed input reaches no one.
    events.clear();
    model_->setInput(3, false);
    ASSERT_TRUE(waitUntil([&] { return board->getValue(IoInputs, 3) == 1; }));
    EXPECT_TRUE(events.events().empty());
    const std::vector<LogCapture::Line> lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 50);
    EXPECT_EQ(
        lines[0].text,
        "Timer failed Board: Extended IO Error: " +
            boost::asio::error::make_error_code(boost::asio::error::bad_descriptor).message());
    // Nothing releases the hold any more.
    std::this_thread::sleep_for(150ms);
    loop.run([] {});
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    loop.run([&] { board.reset(); });
}

}  // namespace
}  // namespace korvel::test
