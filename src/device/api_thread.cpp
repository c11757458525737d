// The API thread of a board: its start, its loop of exchanges, keep-alives and drains,
// and its end.
#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include "device/usb_dio_device.h"
#include "link/board_info_message.h"
#include "link/result_code.h"
#include "link/state_report_message.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

void UsbDioDevice::setClock(SteadyClock clock) {
    MutexLock lock(lifeMutex_);
    clock_ = std::move(clock);
}

void UsbDioDevice::setStartHook(StartHook hook) {
    MutexLock lock(lifeMutex_);
    startHook_ = std::move(hook);
}

int32_t UsbDioDevice::startApiThread() {
    // Checked before any lock, so a callback that calls this returns at once.
    if (status_.load() != ThreadStopped) {
        return status_.load();
    }
    MutexLock starting(startMutex_);
    MutexLock life(lifeMutex_);  // after startMutex_
    // In status -100 a thread that exists has made its last step; collect it first.
    if (thread_.joinable()) {
        boost::thread old;
        old.swap(thread_);
        life.unlock();
        joinThread(old);
        life.lock();
    }
    // The thread counts as running from here: nobody may see -100 while it exists.
    int32_t expected = ThreadStopped;
    if (!status_.compare_exchange_strong(expected, NoError)) {
        return expected;  // closed meanwhile
    }
    // A test's clock can jump at any moment; a thread scheduled by it looks every
    // kDrainTimeoutMs instead of sleeping until its next due time.
    const bool realClock = !clock_;
    SteadyClock clock = clock_ ? clock_ : SteadyClock([] { return Clock::now(); });
    try {
        boost::thread::attributes attributes;
        attributes.set_stack_size(kApiThreadStackBytes);
        thread_ = boost::thread(attributes, [this, hook = startHook_, clock = std::move(clock),
                                             realClock] { apiThread(hook, clock, realClock); });
    } catch (const boost::thread_resource_error& e) {
        expected = NoError;
        status_.compare_exchange_strong(expected, ThreadStopped);
        throw std::system_error(e.code().value(), std::generic_category(), e.what());
    } catch (...) {
        expected = NoError;
        status_.compare_exchange_strong(expected, ThreadStopped);
        throw;
    }
    return status_.load();
}

int32_t UsbDioDevice::apiThread(const StartHook& hook, const SteadyClock& clock, bool realClock) {
    if (hook) {
        hook();
    }
    apiThreadId_.store(std::this_thread::get_id());
    if (status_.load() != NoError) {
        apiThreadId_.store(std::thread::id());
        return status_.load();  // closed before it could run: leave that status alone
    }
    notifyEnabled_.store(true);

    int32_t ownStatus = NoError;  // the status this thread stored last
    int32_t result = NoError;
    try {
        result = runApiLoop(clock, realClock, ownStatus);
    } catch (...) {
        result = ThreadAborted;
    }
    try {
        notifyError(ThreadStopped);
    } catch (...) {
    }
    notifyEnabled_.store(false);
    hid_.setMessageHandler(nullptr);
    apiThreadId_.store(std::thread::id());
    // Unless closeDevice (or anyone else) has set a status of its own meanwhile.
    status_.compare_exchange_strong(ownStatus, ThreadStopped);
    {
        MutexLock lock(apiMutex_);  // nothing more goes out: a waiter must not wait on
        outputsSentChanged_.notifyAll();
    }
    return result;
}

int32_t UsbDioDevice::runApiLoop(const SteadyClock& clock, bool realClock, int32_t& ownStatus) {
    const Clock::time_point start = clock();
    int32_t result = exchangeState(1, 1);
    if (watchdogReset_) {
        watchdogReset_ = false;
        notifyError(WatchdogReset);
    }
    hid_.setMessageHandler([this](UsbDioMessage& message) { onMessage(message); });

    // The next poll is due one period after the last exchange, with the period as it is
    // now: an LED that starts flashing shortens the wait in progress, one that goes dark
    // lengthens it.
    Clock::time_point lastPoll = start;
    bool pollNow = true;
    Clock::time_point lastKeepAlive = start;
    bool firstPass = true;
    while (status_.load() == NoError) {
        if (firstPass || clock() - lastKeepAlive >= kKeepAlivePeriod) {
            firstPass = false;
            lastKeepAlive = clock();
            sendKeepAlive();
        }
        const Clock::time_point now = clock();
        bool changed = false;
        std::chrono::milliseconds period{0};
        {
            MutexLock lock(apiMutex_);
            changed = table_.outputsChanged();
            period = std::chrono::milliseconds(table_.activePollPeriod());
        }
        if (result == NoError && (changed || pollNow || now >= lastPoll + period)) {
            pollNow = false;
            lastPoll = now;
            result = exchangeState(1, 0);
        }
        if (result == NoError) {
            // Until the next poll or keep-alive is due, unless work wakes the thread first.
            const Clock::time_point due =
                std::min(lastPoll + period, lastKeepAlive + kKeepAlivePeriod);
            result = drainMessages(pollNow, waitMs(due - clock(), realClock));
        }
        if (result != NoError) {
            int32_t expected = NoError;
            if (status_.compare_exchange_strong(expected, result)) {
                ownStatus = result;
            }
            notifyError(result);
        }
    }
    return result;
}

int32_t UsbDioDevice::drainMessages(bool& pollNow, int timeoutMs) {
    bool readFailed = false;
    const int32_t result = hid_.drainUntilWoken(timeoutMs, readFailed);
    // The drain counts a failed read (an unplugged board) as a time-out. Such a read does
    // not wait, so exchange now: that reports the failure instead of spinning until the
    // next poll is due.
    if (result == NoError && readFailed) {
        pollNow = true;
    }
    return result;
}

int UsbDioDevice::waitMs(Clock::duration left, bool realClock) {
    // Rounded up: a wait that ends before the due time would only wait again.
    const int64_t ms =
        std::max<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0);
    const int64_t limit = realClock ? std::numeric_limits<int32_t>::max() : kDrainTimeoutMs;
    return static_cast<int>(std::min(ms, limit));
}

void UsbDioDevice::wakeApiThread() {
    hid_.wake();
}

void UsbDioDevice::sendKeepAlive() {
    UsbDioMessage request = boardInfoRequest(true, wallClockSeconds());
    UsbDioMessage reply;            // never the request itself: an unasked message may arrive first
    transactRetry(request, reply);  // a missed keep-alive is not an error
}

void UsbDioDevice::onMessage(UsbDioMessage& message) {
    const UnaskedMessage unasked = readUnaskedMessage(message);
    switch (unasked.kind) {
        case UnaskedMessage::Kind::ErrorNotice:
            notifyError(unasked.errorCode);
            break;
        case UnaskedMessage::Kind::InputReport:
            applyInputs(unasked.window, unasked.offset, unasked.size, 0, 0);
            break;
        case UnaskedMessage::Kind::Other:
            break;
    }
}

}  // namespace korvel
