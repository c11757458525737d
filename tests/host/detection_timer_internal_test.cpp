// The detection timer: its first wait, the period rule, and how its handler treats
// cancellation and failures.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <limits>

#include "host/detection_timer.h"
#include "host/plugin_state.h"
#include "internal_test_support.h"

namespace korvel::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Captures the detection timer as two numbers that tests can compare: the time left in the wait
// now running, and the period stored for the one after it. Tests call armDetectionTimer() or
// onDetectionTimer() directly, take a snapshot with timerState(), and check the running wait with
// expectWait(). After a quick arm, for example, the wait is 1 s and the stored period 2.
struct TimerState {
    double secondsLeft;  // until the timer expires
    int32_t period;
};

TimerState timerState() {
    const DetectionTimer::Snapshot state = g_plugin.detection.snapshot();
    const auto left = state.expiry - Clock::now();
    return {std::chrono::duration<double>(left).count(), state.period};
}

// The wait just started lasts `seconds`, give or take a loaded machine.
void expectWait(const TimerState& state, int seconds) {
    // Time only passes between arming and the snapshot, so the upper bound needs no slack. The
    // lower one allows 2 s, which for a wait of 1 s accepts even a timer that expired less than a
    // second ago.
    EXPECT_LE(state.secondsLeft, seconds);
    EXPECT_GT(state.secondsLeft, seconds - 2.0);
}

class DetectionTimerTest : public LoadedPluginTest {};

TEST_F(DetectionTimerTest, LoadArmsTheFirstWaitForThreeHundredSeconds) {
    const TimerState state = timerState();
    expectWait(state, 300);
    EXPECT_EQ(state.period, 300);
}

TEST_F(DetectionTimerTest, AfterAQuickArmTheWaitsDoubleOnceBeyondThreeHundred) {
    armDetectionTimer(true);
    expectWait(timerState(), 1);
    EXPECT_EQ(timerState().period, 2);
    // The limit is tested against the wait just started, not against its double: 256 is below 300
    // and stores 512, then 512 is not and stores 300, where the period stays.
    const int waits[] = {2, 4, 8, 16, 32, 64, 128, 256, 512, 300, 300};
    for (int wait : waits) {
        SCOPED_TRACE(wait);
        armDetectionTimer(false);
        const TimerState state = timerState();
        expectWait(state, wait);
        EXPECT_EQ(state.period, wait < 300 ? wait * 2 : 300) << "period after this wait";
    }
}

// A board that keeps timing out asks again and again; the pass already due must come.
TEST_F(DetectionTimerTest, AQuickArmKeepsAPendingWaitThatEndsSooner) {
    armDetectionTimer(true);
    const TimerState first = timerState();
    armDetectionTimer(true);
    const TimerState second = timerState();
    // An expiry left alone can only come nearer between the two snapshots.
    EXPECT_LE(second.secondsLeft, first.secondsLeft) << "the wait was not started again";
    EXPECT_EQ(second.period, 2);
    armDetectionTimer(false);  // the pass ran: the back-off goes on
    expectWait(timerState(), 2);
    EXPECT_EQ(timerState().period, 4);
    armDetectionTimer(true);  // 2 s left: a second is sooner
    expectWait(timerState(), 1);
    EXPECT_EQ(timerState().period, 2);
}

// No board is registered, so none waits for a re-open: the quick arm's back-off ends with
// the pass it brought.
TEST_F(DetectionTimerTest, ACompletedWaitArmsTheNext) {
    armDetectionTimer(true);
    onDetectionTimer(boost::system::error_code());
    expectWait(timerState(), 300);
    EXPECT_EQ(timerState().period, 300);
    EXPECT_TRUE(g_plugin.detection.snapshot().detectionPending);
    EXPECT_TRUE(recorder_.logLines().empty());
}

// What a pass leaves decides the next wait: the back-off goes on while boards wait and
// the period is 300 again once none does. After arrivals, a pass that opened a board
// keeps the pending wait of the back-off; one that opened none brings a pass within the
// second.
TEST_F(DetectionTimerTest, WhatAPassLeavesChoosesTheNextWait) {
    DetectionTimer& timer = g_plugin.detection;
    PassOutcome waiting;
    waiting.ran = true;
    waiting.boardsWait = true;
    PassOutcome openedOne = waiting;
    openedOne.opened = true;
    PassOutcome openedNone;
    openedNone.ran = true;
    PassOutcome allOpen = openedNone;
    allOpen.opened = true;

    armDetectionTimer(true);
    timer.afterTimerPass(waiting);
    expectWait(timerState(), 2);
    EXPECT_EQ(timerState().period, 4);
    const Clock::time_point pending = timer.snapshot().expiry;
    timer.afterArrivalPass(openedOne);
    EXPECT_EQ(timer.snapshot().expiry, pending) << "the back-off's wait was started again";
    EXPECT_EQ(timerState().period, 4);
    timer.afterTimerPass(waiting);
    expectWait(timerState(), 4);
    EXPECT_EQ(timerState().period, 8);
    timer.afterArrivalPass(openedNone);
    expectWait(timerState(), 1);
    EXPECT_EQ(timerState().period, 2);
    timer.afterArrivalPass(allOpen);
    expectWait(timerState(), 300);
    EXPECT_EQ(timerState().period, 300);
    timer.afterTimerPass(waiting);
    expectWait(timerState(), 300);
    EXPECT_EQ(timerState().period, 300) << "no quick arm: the period stays";
}

TEST_F(DetectionTimerTest, ACancelledWaitDoesNothing) {
    const TimerState before = timerState();
    // Asio hands this code to the handler of a wait that was cancelled, which also happens when
    // the timer is given a new expiry. Arming here would disturb the wait that replaced the old
    // one.
    onDetectionTimer(boost::asio::error::operation_aborted);
    const TimerState after = timerState();
    EXPECT_LE(after.secondsLeft, before.secondsLeft) << "not armed again";
    EXPECT_EQ(after.period, before.period);
    EXPECT_TRUE(recorder_.requests().empty());
}

TEST_F(DetectionTimerTest, AFailedWaitIsLoggedOnceAndEndsDetection) {
    armDetectionTimer(true);
    // The generic message of this code is the tail of the log line expected below.
    onDetectionTimer(boost::system::errc::make_error_code(boost::system::errc::io_error));
    const TimerState after = timerState();
    // The quick arm left at most 1 s; a new wait would have lasted 2.
    EXPECT_LE(after.secondsLeft, 1.0) << "not armed again";
    EXPECT_EQ(after.period, 2);
    EXPECT_EQ(logTexts(), std::vector<std::string>{
                              "Usbdio board detection timer has failed. Input/output error"});
    EXPECT_EQ(recorder_.logLines().at(0).level, 75);
}

TEST_F(DetectionTimerTest, AfterCloseNothingArmsTheTimerAgain) {
    Records records;
    Close(records.input.data(), records.output.data());
    armDetectionTimer(true);
    onDetectionTimer(boost::system::error_code());
    const TimerState state = timerState();
    // A quick arm that took effect would show about 1 s and a period of 2. The margin of 10 s is
    // for the time the test itself has used since Load.
    EXPECT_GT(state.secondsLeft, 290) << "still the wait of Load, cancelled";
    EXPECT_EQ(state.period, 300);
}

// A notice posted before Close stopped the loop runs after the timer was closed; it must
// not start a pass of its own.
TEST_F(DetectionTimerTest, AnArrivalAfterTheTimerClosedStartsNoPass) {
    closeDetectionTimer();
    requestArrivalPass();
    EXPECT_FALSE(g_plugin.detection.snapshot().arrivalPending) << "a pass is waiting to run";
}

TEST(SaturatingExpiry, ClampsAtTheClocksLargestValue) {
    const Clock::time_point max = Clock::time_point::max();
    // Ten seconds below the maximum, so that 5 fits, 10 lands exactly on the maximum and 11 would
    // overflow without the clamp.
    const Clock::time_point nearEnd = max - std::chrono::seconds(10);
    const Clock::time_point now = Clock::now();
    EXPECT_EQ(saturatingExpiry(now, 300), now + std::chrono::seconds(300));
    EXPECT_EQ(saturatingExpiry(nearEnd, 5), nearEnd + std::chrono::seconds(5));
    EXPECT_EQ(saturatingExpiry(nearEnd, 10), max);
    EXPECT_EQ(saturatingExpiry(nearEnd, 11), max);
    // So many seconds overflow as soon as they are converted to the clock's finer ticks, before
    // anything is added to now.
    EXPECT_EQ(saturatingExpiry(now, std::numeric_limits<int64_t>::max()), max);
}

}  // namespace
}  // namespace korvel::testing
