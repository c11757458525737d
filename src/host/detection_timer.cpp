#include "host/detection_timer.h"

#include <boost/asio/error.hpp>

#include "device/board_arrivals.h"
#include "host/board_registry.h"
#include "host/entry_guard.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/plugin_state.h"

namespace korvel {
namespace {

// Gives udev time to set a new node's permissions, and a hub's boards time to arrive.
constexpr std::chrono::milliseconds kArrivalSettle{200};

std::chrono::steady_clock::time_point expiryAfter(int64_t seconds) {
    const auto now = std::chrono::steady_clock::now();
    const int32_t second = detectionTiming().millisecondsPerSecond.load();
    if (second == 1000) {
        return saturatingExpiry(now, seconds);
    }
    return now + std::chrono::milliseconds(seconds * second);
}

// On a thread of the HID layer, which allows nothing but handing the notice on; nothing
// may unwind into its C frames. A notice lost here is found by the detection timer.
void onBoardArrival() noexcept {
    try {
        postToEventLoop([] { requestArrivalPass(); });
    } catch (...) {
    }
}

PassOutcome guardedPass() {
    PassOutcome pass;
    // A pass that throws is logged; the next one must still come, and soon: it may have
    // left boards unopened.
    if (!guardedEntry("the discovery pass", [&pass] { pass = runDiscoveryPass(); })) {
        pass.ran = true;
        pass.boardsWait = true;
    }
    return pass;
}

}  // namespace

DetectionTiming& detectionTiming() {
    static DetectionTiming timing;
    return timing;
}

std::chrono::steady_clock::time_point saturatingExpiry(std::chrono::steady_clock::time_point now,
                                                       int64_t seconds) {
    using Clock = std::chrono::steady_clock;
    const auto headroom = Clock::time_point::max() - now;
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(headroom).count();
    if (seconds >= limit) {
        return Clock::time_point::max();
    }
    return now + std::chrono::seconds(seconds);
}

void DetectionTimer::waitFor(int64_t seconds) {
    if (auto onWait = detectionTiming().onWait.load()) {
        onWait(static_cast<int32_t>(seconds));
    }
    waiting_ = true;
    timer_->expires_at(expiryAfter(seconds));
    timer_->async_wait([](const boost::system::error_code& error) { onDetectionTimer(error); });
}

void DetectionTimer::armPeriod() {
    waitFor(period_);
    period_ = period_ >= kPeriod ? kPeriod : period_ * 2;
}

void DetectionTimer::start(boost::asio::io_context& loop) {
    MutexLock lock(mutex_);
    period_ = kPeriod;
    closed_ = false;
    arrivalWaiting_ = false;
    timer_ = std::make_shared<boost::asio::steady_timer>(loop);
    arrivalTimer_ = std::make_shared<boost::asio::steady_timer>(loop);
    waitFor(kPeriod);
}

void DetectionTimer::arm(bool quick) {
    MutexLock lock(mutex_);
    if (!usable()) {
        return;
    }
    if (quick) {
        // Brings the next pass forward, never back: boards that keep timing out would
        // otherwise restart the wait for ever. The back-off starts again either way.
        if (waiting_ && timer_->expiry() <= expiryAfter(1)) {
            period_ = 2;
            return;
        }
        period_ = 1;
    }
    armPeriod();
}

void DetectionTimer::afterTimerPass(const PassOutcome& pass) {
    MutexLock lock(mutex_);
    if (!usable()) {
        return;
    }
    if (pass.ran && !pass.boardsWait) {
        period_ = kPeriod;
    }
    armPeriod();
}

void DetectionTimer::afterArrivalPass(const PassOutcome& pass) {
    MutexLock lock(mutex_);
    if (!usable() || !pass.ran) {
        return;
    }
    if (!pass.opened) {
        if (waiting_ && timer_->expiry() <= expiryAfter(1)) {
            period_ = 2;
            return;
        }
        period_ = 1;
    } else if (!pass.boardsWait) {
        period_ = kPeriod;
    } else if (waiting_) {
        return;  // the back-off's own next pass
    }
    armPeriod();
}

void DetectionTimer::requestArrivalPass() {
    MutexLock lock(mutex_);
    if (closed_ || arrivalTimer_ == nullptr) {
        return;
    }
    // Starting again cancels the pending wait: a burst of arrivals gives one pass.
    arrivalWaiting_ = true;
    arrivalTimer_->expires_after(kArrivalSettle);
    arrivalTimer_->async_wait(
        [](const boost::system::error_code& error) { onArrivalTimer(error); });
}

bool DetectionTimer::detectionWaitEnded() {
    MutexLock lock(mutex_);
    waiting_ = false;
    return !closed_;
}

bool DetectionTimer::arrivalWaitEnded() {
    MutexLock lock(mutex_);
    arrivalWaiting_ = false;
    return !closed_;
}

void DetectionTimer::close() {
    MutexLock lock(mutex_);
    closed_ = true;
    if (timer_ != nullptr) {
        timer_->cancel();
    }
    if (arrivalTimer_ != nullptr) {
        arrivalTimer_->cancel();
    }
}

void DetectionTimer::dropTimers() {
    MutexLock lock(mutex_);
    timer_.reset();
    arrivalTimer_.reset();
    waiting_ = false;
    arrivalWaiting_ = false;
}

DetectionTimer::Snapshot DetectionTimer::snapshot() const {
    MutexLock lock(mutex_);
    Snapshot state;
    if (timer_ != nullptr) {
        state.expiry = timer_->expiry();
    }
    state.period = period_;
    state.detectionPending = waiting_;
    state.arrivalPending = arrivalWaiting_;
    return state;
}

void startDetectionTimer() {
    g_plugin.detection.start(*g_plugin.loop);
}

void armDetectionTimer(bool quick) {
    g_plugin.detection.arm(quick);
}

void watchBoardArrivals() {
    // A layer without notices has said so in the log; the timer goes on as before.
    startBoardArrivalNotices(onBoardArrival);
}

void requestArrivalPass() {
    g_plugin.detection.requestArrivalPass();
}

void onArrivalTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;  // a later arrival started the wait again, or Close
    }
    if (!g_plugin.detection.arrivalWaitEnded()) {
        return;
    }
    if (error) {
        logMessage(75, "Usbdio board arrival timer has failed. %s", error.message().c_str());
        return;
    }
    g_plugin.detection.afterArrivalPass(guardedPass());
}

void onDetectionTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (!g_plugin.detection.detectionWaitEnded()) {
        return;
    }
    if (error) {
        logMessage(75, "Usbdio board detection timer has failed. %s", error.message().c_str());
        return;
    }
    g_plugin.detection.afterTimerPass(guardedPass());
}

void closeDetectionTimer() {
    // Outside the timer's lock: it waits for a notice in progress.
    stopBoardArrivalNotices();
    g_plugin.detection.close();
}

void dropDetectionTimers() {
    // The notices post to the loop that is about to go.
    stopBoardArrivalNotices();
    g_plugin.detection.dropTimers();
}

}  // namespace korvel
