// The detection timer: repeats board discovery on the event loop, every detection period,
// sooner while boards wait to be opened again, and soon after boards arrive on the bus.
// The handlers and armDetectionTimer run on the event loop thread; the rest on host threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace korvel {

// now + seconds on the steady clock, clamped to the clock's largest value.
std::chrono::steady_clock::time_point saturatingExpiry(std::chrono::steady_clock::time_point now,
                                                       int64_t seconds);

// A test seam that only korvel-sim.so lets anyone set (its own export): the length of
// one second of the detection timer, and a function told the seconds of every wait
// started, on the loop thread. The shipped plug-in keeps 1000 ms and no function.
struct DetectionTiming {
    std::atomic<int32_t> millisecondsPerSecond{1000};
    std::atomic<void (*)(int32_t seconds)> onWait{nullptr};
};
DetectionTiming& detectionTiming();

// What a discovery pass found, for the choice of the next wait.
struct PassOutcome {
    bool ran = false;     // false once Close has begun
    bool opened = false;  // a board was opened and registered
    // A registered board (not a placeholder) is not running, or an attached board could
    // not be opened: the quick back-off goes on.
    bool boardsWait = false;
};

// The detection timer, its period and the arrival timer.
//
// Lock order: the registry lock (g_plugin.registryMutex) may be held when mutex_ is taken,
// never the other way round; nothing is waited for under mutex_. The HID layer's arrival
// notice runs under that layer's own lock and only posts to the loop; the watch is started
// and stopped with mutex_ not held.
class DetectionTimer final {
  public:
    static constexpr int32_t kPeriod = 300;  // seconds

    DetectionTimer() = default;
    DetectionTimer(const DetectionTimer&) = delete;
    DetectionTimer& operator=(const DetectionTimer&) = delete;

    // Load: period 300, new timers on the loop (those held before are let go), the
    // first wait of 300 s.
    void start(boost::asio::io_context& loop) EXCLUDES(mutex_);
    // See armDetectionTimer.
    void arm(bool quick) EXCLUDES(mutex_);
    // A pass of the detection timer has run: the next wait. While boards wait it goes on
    // with the back-off, else the period is 300 again.
    void afterTimerPass(const PassOutcome& pass) EXCLUDES(mutex_);
    // The pass after arrivals has run. When it opened no board the node may not be ready
    // yet: a quick arm. When it opened one and boards still wait, the pending wait of the
    // back-off stays; when none waits, the next wait is the full period.
    void afterArrivalPass(const PassOutcome& pass) EXCLUDES(mutex_);
    // One more arrival: the pass waits another 200 ms. Nothing after close.
    void requestArrivalPass() EXCLUDES(mutex_);
    // The handlers' first step: their wait is over. False once closed.
    bool detectionWaitEnded() EXCLUDES(mutex_);
    bool arrivalWaitEnded() EXCLUDES(mutex_);
    // Close: cancels the pending waits; nothing arms the timers again.
    void close() EXCLUDES(mutex_);
    // Load and Unload: lets the timers go (they belong to the loop that is about to go).
    void dropTimers() EXCLUDES(mutex_);

    // For tests: the state as it is now.
    struct Snapshot {
        std::chrono::steady_clock::time_point expiry;  // of the detection wait
        int32_t period = kPeriod;
        bool detectionPending = false;
        bool arrivalPending = false;
    };
    Snapshot snapshot() const EXCLUDES(mutex_);

  private:
    void waitFor(int64_t seconds) REQUIRES(mutex_);
    // Starts the wait of the period, then doubles it while below 300 (256 gives 512
    // once) and keeps 300 otherwise.
    void armPeriod() REQUIRES(mutex_);
    bool usable() const REQUIRES(mutex_) { return !closed_ && timer_ != nullptr; }

    mutable Mutex mutex_;
    std::shared_ptr<boost::asio::steady_timer> timer_ GUARDED_BY(mutex_);
    int32_t period_ GUARDED_BY(mutex_) = kPeriod;  // seconds
    bool closed_ GUARDED_BY(mutex_) = false;       // set by close
    bool waiting_ GUARDED_BY(mutex_) = false;      // a detection wait is pending
    // Boards arriving on the bus ask for a pass after it; each arrival starts it again.
    std::shared_ptr<boost::asio::steady_timer> arrivalTimer_ GUARDED_BY(mutex_);
    bool arrivalWaiting_ GUARDED_BY(mutex_) = false;
};

// Load: the plug-in's detection timer starts (DetectionTimer::start). The event loop must
// exist.
void startDetectionTimer();

// Starts the next wait: 1 second when quick (and the period becomes 1), else the period.
// Then the period doubles while below 300 and is 300 otherwise. A quick arm keeps a
// pending wait that ends within the second (the period becomes 2). Nothing after Close.
void armDetectionTimer(bool quick);

// Open: boards that arrive on the bus from now on bring a pass about 200 ms after the
// last arrival. Without arrival notices from the HID layer only the timer finds them.
void watchBoardArrivals();

// On the loop: one more arrival; the pass waits another 200 ms. Nothing after Close.
void requestArrivalPass();

// The pass after arrivals, then the next wait (DetectionTimer::afterArrivalPass).
void onArrivalTimer(const boost::system::error_code& error);

// A completed wait runs a discovery pass, then arms the next wait; a cancelled one does
// nothing; any other error is logged and ends discovery.
void onDetectionTimer(const boost::system::error_code& error);

// Close: stops the arrival notices and cancels the pending waits; nothing arms the
// timers again.
void closeDetectionTimer();

// Load and Unload: stops the arrival notices and lets the timers go.
void dropDetectionTimers();

}  // namespace korvel
