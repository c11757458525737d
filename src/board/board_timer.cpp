// The board timer: on the event loop, it wakes at the earliest release time of the
// board's holds and releases what has expired. With no release time pending it does not
// wait at all; filing a hold that is due sooner brings the wait forward. While one is
// pending it looks at the wall clock at least every kLongestWait, so a step of that clock
// (the time base of release times) is seen at once.
#include <chrono>
#include <exception>
#include <limits>
#include <utility>

#include <boost/asio/error.hpp>

#include "base/log_sink.h"
#include "board/trigger_board.h"

namespace korvel {
namespace {

using Clock = boost::asio::steady_timer::clock_type;

Clock::time_point later(Clock::time_point from, Clock::duration wait) {
    return from > Clock::time_point::max() - wait ? Clock::time_point::max() : from + wait;
}

}  // namespace

// The clock getTimestamp reads, unless a test gave another.
int64_t CTriggerBoard::wallMicroseconds() const {
    if (wallClock_) {
        return wallClock_();
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void CTriggerBoard::setWallClock(WallClock clock) {
    wallClock_ = std::move(clock);
}

void CTriggerBoard::setRegistryNumber(int32_t number) {
    registryNumber_.store(number);
    if (timerRunning_) {
        scheduleRelease();
    }
}

std::optional<int32_t> CTriggerBoard::getRegistryNumber() const {
    const int64_t number = registryNumber_.load();
    if (number == kUnnumbered) {
        return std::nullopt;
    }
    return static_cast<int32_t>(number);
}

std::optional<std::chrono::steady_clock::time_point> CTriggerBoard::timerWaitEnd() const {
    if (!timerWaiting_) {
        return std::nullopt;
    }
    return timer_.expiry();
}

bool CTriggerBoard::startTimer() {
    if (isPlaceholder() || timerRunning_ || timerStopped_) {
        return false;
    }
    timerRunning_ = true;
    scheduleRelease();
    return true;
}

void CTriggerBoard::cancelTimer() {
    timerRunning_ = false;
    timerStopped_ = true;
    timerWaiting_ = false;
    ++timerGeneration_;
    timer_.cancel();
}

void CTriggerBoard::scheduleRelease() {
    if (!timerRunning_) {
        return;
    }
    const std::optional<int32_t> number = getRegistryNumber();
    const std::optional<int64_t> next =
        number ? actions_.nextRelease(*number) : std::optional<int64_t>();
    if (!next) {
        if (timerWaiting_) {
            timerWaiting_ = false;
            ++timerGeneration_;
            timer_.cancel();
        }
        return;
    }
    if (timerWaiting_ && waitTarget_ <= *next) {
        return;  // the pending wait is for this release time, or a sooner one
    }
    // Never later than the release time, measured on the wall clock now; a wait that ends
    // a little early (the two clocks drift) finds nothing due and waits for the rest.
    const Clock::time_point now = Clock::now();
    const int64_t ahead = *next * 1000 - wallMicroseconds();
    const Clock::duration wait =
        ahead <= 0
            ? Clock::duration::zero()
            : std::chrono::duration_cast<Clock::duration>(std::min<std::chrono::microseconds>(
                  std::chrono::microseconds(ahead), kLongestWait));
    const Clock::time_point expiry = later(now, wait);
    if (timerWaiting_ && timer_.expiry() <= expiry) {
        return;  // the pending wait ends sooner
    }
    armTimer(expiry);
    waitTarget_ = *next;
}

void CTriggerBoard::armTimer(Clock::time_point expiry) {
    // Setting the expiry cancels a pending wait; its handler sees operation_aborted.
    timer_.expires_at(expiry);
    timerWaiting_ = true;
    const uint64_t generation = ++timerGeneration_;
    // A wait that expired before its timer was cancelled, replaced or destroyed still runs
    // its handler with success: the weak reference and the generation catch it.
    std::weak_ptr<int> alive = aliveToken_;
    timer_.async_wait([this, alive, generation](const boost::system::error_code& error) {
        if (!alive.expired() && generation == timerGeneration_) {
            onTimer(error);
        }
    });
}

void CTriggerBoard::onTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted || !timerRunning_) {
        return;
    }
    timerWaiting_ = false;
    if (error) {
        logLine(50, "Timer failed Board: %s Error: %s", getName().c_str(), error.message().c_str());
        cancelTimer();
        setEventCallback(EventCallback());
        savedConfig_.reset();
        return;
    }
    // A failure inside the release step must not stop the timer, nor leave the loop; the
    // step is tried again a second later, not at once.
    bool stepFailed = true;
    try {
        const int64_t wall = wallMicroseconds();
        const auto seconds = static_cast<int32_t>(wall / 1000000);
        const auto milliseconds = static_cast<int32_t>(wall % 1000000 / 1000);
        actions_.runStep([this, seconds, milliseconds] { releaseOutputs(seconds, milliseconds); });
        stepFailed = false;
    } catch (const std::exception& e) {
        logLine(75, "Releasing outputs of board %s failed: %s", getName().c_str(), e.what());
    } catch (...) {
        logLine(75, "Releasing outputs of board %s failed", getName().c_str());
    }
    try {
        if (stepFailed) {
            armTimer(later(Clock::now(), kRetryWait));
            waitTarget_ = std::numeric_limits<int64_t>::max();
        } else {
            scheduleRelease();
        }
    } catch (const std::exception& e) {
        timerRunning_ = false;
        timerStopped_ = true;
        timerWaiting_ = false;
        logLine(75, "Timer failed Board: %s Error: %s", getName().c_str(), e.what());
    }
}

}  // namespace korvel
