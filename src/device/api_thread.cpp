// The API thread of a board: its start, its loop of exchanges, keep-alives and drains,
// and its end.
#include <chrono>
#include <system_error>

#include "device/usb_dio_device.h"
#include "link/result_code.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kCmdBoardInfo = 1;

}  // namespace

void UsbDioDevice::setClock(SteadyClock clock) {
    std::lock_guard<std::mutex> lock(lifeMutex_);
    clock_ = std::move(clock);
}

int32_t UsbDioDevice::startApiThread() {
    // Checked before any lock, so a callback that calls this returns at once.
    if (status_.load() != ThreadStopped) {
        return status_.load();
    }
    std::lock_guard<std::mutex> starting(startMutex_);
    std::unique_lock<std::mutex> life(lifeMutex_);
    if (status_.load() != ThreadStopped) {
        return status_.load();
    }
    // A thread that ended (status -100) has finished its work; collect it first.
    std::thread old;
    old.swap(thread_);
    if (old.joinable()) {
        life.unlock();
        old.join();
        life.lock();
    }
    entered_ = false;
    thread_ = std::thread([this] { apiThread(); });
    enteredCv_.wait_for(life, std::chrono::milliseconds(kStartWaitMs), [this] { return entered_; });
    return status_.load();
}

int32_t UsbDioDevice::apiThread() {
    SteadyClock clock;
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        clock = clock_ ? clock_ : SteadyClock([] { return Clock::now(); });
        int32_t expected = ThreadStopped;
        const bool entered = status_.compare_exchange_strong(expected, NoError);
        if (entered) {
            apiThreadId_.store(std::this_thread::get_id());
        }
        entered_ = true;
        enteredCv_.notify_all();
        if (!entered) {
            return expected;  // closed before it could start: leave that status alone
        }
    }
    notifyEnabled_.store(true);

    int32_t ownStatus = NoError;  // the status this thread stored last
    int32_t result = NoError;
    try {
        result = runApiLoop(clock, ownStatus);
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
    return result;
}

int32_t UsbDioDevice::runApiLoop(const SteadyClock& clock, int32_t& ownStatus) {
    const Clock::time_point start = clock();
    int32_t result = exchangeState(1, 1);
    if (watchdogReset_) {
        watchdogReset_ = false;
        notifyError(WatchdogReset);
    }
    hid_.setMessageHandler([this](UsbDioMessage& message) {
        ++messagesHandled_;
        onMessage(message);
    });

    Clock::time_point nextPoll = start;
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
        int32_t period = 0;
        {
            std::lock_guard<std::mutex> lock(apiMutex_);
            changed = table_.outputsChanged();
            period = table_.pollPeriod();
        }
        if (result == NoError && (changed || now >= nextPoll)) {
            nextPoll = now + std::chrono::milliseconds(period);
            result = exchangeState(1, 0);
        }
        if (result == NoError) {
            result = drainMessages(nextPoll, now);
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

int32_t UsbDioDevice::drainMessages(Clock::time_point& nextPoll, Clock::time_point now) {
    const uint32_t before = messagesHandled_;
    const Clock::time_point started = Clock::now();
    const int32_t result = hid_.drain(kDrainTimeoutMs);
    // The drain counts a failed read (an unplugged board) as a time-out. One that came
    // back at once with nothing read did not wait, so exchange now: that reports the
    // failure instead of spinning until the next poll is due.
    if (result == NoError && messagesHandled_ == before &&
        Clock::now() - started < std::chrono::milliseconds(kDrainTimeoutMs / 2)) {
        nextPoll = now;
    }
    return result;
}

void UsbDioDevice::sendKeepAlive() {
    UsbDioMessage request;
    UsbDioMessage reply;  // never the request itself: an unasked message may arrive first
    request[1] = kCmdBoardInfo;
    request[4] = 1;
    request.put32(32, 1);
    request.put32(40, wallClockSeconds());
    transactRetry(request, reply);  // a missed keep-alive is not an error
}

void UsbDioDevice::onMessage(UsbDioMessage& message) {
    switch (message.command()) {
        case 0:
            notifyError(message.status());
            break;
        case 4:
            applyInputs(message.data() + 35, 0, 27, 0, 0);
            break;
        case 7:
            applyInputs(message.data() + 7, message.get16(5), 56, 0, 0);
            break;
        default:
            break;
    }
}

}  // namespace korvel
