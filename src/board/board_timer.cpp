// The board timer: a tick every 50 ms on the event loop releases expired output holds.
#include <exception>

#include <boost/asio/error.hpp>

#include "base/log_sink.h"
#include "board/timestamp.h"
#include "board/trigger_board.h"

namespace korvel {

bool CTriggerBoard::startTimer() {
    if (isPlaceholder() || timerRunning_ || timerStopped_) {
        return false;
    }
    timerRunning_ = true;
    armTimer();
    return true;
}

void CTriggerBoard::cancelTimer() {
    timerRunning_ = false;
    timerStopped_ = true;
    timer_.cancel();
}

void CTriggerBoard::armTimer() {
    using Clock = boost::asio::steady_timer::clock_type;
    const Clock::time_point now = Clock::now();
    const Clock::duration period = std::chrono::duration_cast<Clock::duration>(kTimerPeriod);
    timer_.expires_at(now > Clock::time_point::max() - period ? Clock::time_point::max()
                                                              : now + period);
    // A wait that expired before its timer was cancelled or destroyed still runs its
    // handler with success: the weak reference and the running flag catch it.
    std::weak_ptr<int> life = life_;
    timer_.async_wait([this, life](const boost::system::error_code& error) {
        if (!life.expired()) {
            onTimer(error);
        }
    });
}

void CTriggerBoard::onTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || !timerRunning_) {
        return;
    }
    if (error) {
        logLine(50, "Timer failed Board: %s Error: %s", getName().c_str(), error.message().c_str());
        cancelTimer();
        setEventCallback(EventCallback());
        savedConfig_.reset();
        return;
    }
    // A failure inside the release step must not stop the ticks, nor leave the loop.
    try {
        int32_t seconds = 0;
        int32_t milliseconds = 0;
        getTimestamp(seconds, milliseconds);
        releaseOutputs(seconds, milliseconds);
    } catch (const std::exception& e) {
        logLine(75, "Releasing outputs of board %s failed: %s", getName().c_str(), e.what());
    } catch (...) {
        logLine(75, "Releasing outputs of board %s failed", getName().c_str());
    }
    try {
        armTimer();
    } catch (const std::exception& e) {
        timerRunning_ = false;
        timerStopped_ = true;
        logLine(75, "Timer failed Board: %s Error: %s", getName().c_str(), e.what());
    }
}

}  // namespace korvel
