// The detection timer: repeats board discovery on the event loop, every detection period.
// The handler and armDetectionTimer run on the event loop thread; the rest on host threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <boost/system/error_code.hpp>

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

// Load: period 300, a new timer on the event loop (one held before is released) with its
// first 300-second wait. The event loop must exist.
void startDetectionTimer();

// Starts the next wait: 1 second when quick (and the period becomes 1), else the period.
// Then the period doubles while below 300 and is 300 otherwise. A quick arm keeps a
// pending wait that ends within the second (the period becomes 2). Nothing after Close.
void armDetectionTimer(bool quick);

// The next wait is the full 300 seconds again (a board has just been opened).
void resetDetectionPeriod();

// Open: boards that arrive on the bus from now on bring a pass about 200 ms after the
// last arrival. Without arrival notices from the HID layer only the timer finds them.
void watchBoardArrivals();

// On the loop: one more arrival; the pass waits another 200 ms. Nothing after Close.
void requestArrivalPass();

// The pass after arrivals. When it opened no board, the node may not be ready yet (busy,
// or udev has not yet set its permissions): the quick back-off of the timer follows.
void onArrivalTimer(const boost::system::error_code& error);

// A completed wait runs a discovery pass, then arms the next wait; a cancelled one does
// nothing; any other error is logged and ends discovery.
void onDetectionTimer(const boost::system::error_code& error);

// Close: stops the arrival notices and cancels the pending waits; nothing arms the
// timers again.
void closeDetectionTimer();

// Load and Unload: stops the arrival notices and releases the timers.
void releaseDetectionTimer();

}  // namespace korvel
