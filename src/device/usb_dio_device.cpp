// UsbDioDevice: accessors, callbacks, opening (board_init.h asks the board), closing.
#include "device/usb_dio_device.h"

#include <cstring>
#include <ctime>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/board_init.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/transactions.h"

namespace korvel {

// One use of the callbacks: copies them and counts itself in flight, so a setter on
// another thread can wait until the old callback is no longer running.
class UsbDioDevice::CallbackUse final {
  public:
    explicit CallbackUse(UsbDioDevice& device) : device_(device) {
        // Copying and counting share one lock. A setter therefore either swaps first, and the new
        // callback is copied, or finds the raised count and waits for this use to end.
        MutexLock lock(device_.callbackMutex_);
        input = device_.inputCallback_;
        error = device_.errorCallback_;
        event = device_.eventCallback_;
        ++device_.callbacksInFlight_;
    }
    ~CallbackUse() {
        // The copies are emptied before the count drops, because destroying what a callback
        // captured still counts as using it. It also happens outside the lock, since such a
        // destructor may run host code.
        input = nullptr;
        error = nullptr;
        event = nullptr;
        MutexLock lock(device_.callbackMutex_);
        if (--device_.callbacksInFlight_ == 0) {
            device_.callbacksIdle_.notifyAll();
        }
    }
    CallbackUse(const CallbackUse&) = delete;
    CallbackUse& operator=(const CallbackUse&) = delete;

    InputCallback input;
    ErrorCallback error;
    EventCallback event;

  private:
    UsbDioDevice& device_;
};

uint32_t UsbDioDevice::wallClockSeconds() {
    return static_cast<uint32_t>(std::time(nullptr));
}

UsbDioDevice::UsbDioDevice() = default;

UsbDioDevice::~UsbDioDevice() {
    closeDevice();
}

bool UsbDioDevice::outputsSettled() const {
    if (!isRunning()) {
        return true;
    }
    MutexLock lock(apiMutex_);
    return !table_.outputsChanged();
}

uint32_t UsbDioDevice::getCount(uint32_t type) const {
    MutexLock lock(apiMutex_);
    return table_.count(type);
}

uint32_t UsbDioDevice::getInputOutputCount() const {
    MutexLock lock(apiMutex_);
    return table_.count(IoInputs) + table_.count(IoOutputs);
}

int32_t UsbDioDevice::getValue(uint32_t type, uint32_t index) const {
    MutexLock lock(apiMutex_);
    return table_.getValue(type, index);
}

int32_t UsbDioDevice::setValue(uint32_t type, uint32_t index, uint32_t value) {
    int32_t result = NoError;
    {
        MutexLock lock(apiMutex_);
        result = table_.setValue(type, index, value);
        // The flag stays up until exchangeState clears it, so a call made while an earlier change
        // is pending is counted and wakes the thread too. That does no harm: waitOutputsSent only
        // needs the count to grow with every change.
        if (!noteOutputChange()) {
            return result;
        }
    }
    wakeApiThread();
    return result;
}

bool UsbDioDevice::noteOutputChange() {
    if (!table_.outputsChanged()) {
        return false;
    }
    ++outputChanges_;
    return true;
}

bool UsbDioDevice::waitOutputsSent(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(apiMutex_);
    // The count serves as a ticket. With outputChanges_ at 7 and outputsSent_ at 5, the wait ends
    // when an exchange that began at 7 or later completes; an eighth change made meanwhile does
    // not lengthen it.
    const uint64_t wanted = outputChanges_;
    while (outputsSent_ < wanted) {
        if (!isRunning() || !outputsSentChanged_.waitUntil(lock, deadline)) {
            // Compared once more, as an exchange may have finished just as the deadline passed or
            // the thread stopped.
            return outputsSent_ >= wanted;
        }
    }
    return true;
}

bool UsbDioDevice::isRelay(uint32_t type, uint32_t index) const {
    MutexLock lock(apiMutex_);
    return table_.isRelay(type, index);
}

int32_t UsbDioDevice::configurePoint(uint32_t type, uint32_t index, uint8_t normalState,
                                     int32_t onTime, int32_t offTime) {
    int32_t result = NoError;
    {
        MutexLock lock(apiMutex_);
        const int32_t period = table_.activePollPeriod();
        result = table_.configurePoint(type, index, normalState, onTime, offTime);
        // A new period counts from the last poll, not from the next one due.
        if (!noteOutputChange() && table_.activePollPeriod() == period) {
            return result;
        }
    }
    wakeApiThread();
    return result;
}

int32_t UsbDioDevice::getNormalState(uint32_t type, uint32_t index) const {
    MutexLock lock(apiMutex_);
    return table_.getNormalState(type, index);
}

int32_t UsbDioDevice::fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len) {
    return fillStateReport(buffer, offset, len,
                           boost::posix_time::microsec_clock::universal_time());
}

int32_t UsbDioDevice::fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len,
                                      const boost::posix_time::ptime& now) {
    MutexLock lock(apiMutex_);
    // exchangeState reuses one request for all its windows, so bytes that fillReport leaves alone
    // would otherwise carry the previous window's contents.
    std::memset(buffer, 0, len);
    return table_.fillReport(buffer, offset, len, kMaskAll, now);
}

int32_t UsbDioDevice::getPollPeriod() const {
    MutexLock lock(apiMutex_);
    return table_.activePollPeriod();
}

bool UsbDioDevice::onApiThread() const {
    // A default thread id matches no running thread, so this is false for every caller until a
    // thread has stored its own.
    return apiThreadId_.load() == std::this_thread::get_id();
}

void UsbDioDevice::waitForCallbacks(MutexLock& lock) {
    // On the API thread the callback in flight is the caller itself.
    if (onApiThread()) {
        return;
    }
    // Waiting releases callbackMutex_, which ~CallbackUse needs to lower the count. Uses that
    // begin meanwhile already carry the new callback but are waited for as well.
    while (callbacksInFlight_ != 0) {
        callbacksIdle_.wait(lock);
    }
}

void UsbDioDevice::setEventCallback(EventCallback callback) {
    MutexLock lock(callbackMutex_);
    // The old callback ends up in the parameter, which outlives the lock, so it is destroyed after
    // the wait and with callbackMutex_ free.
    eventCallback_.swap(callback);
    waitForCallbacks(lock);
}

void UsbDioDevice::setInputCallback(InputCallback callback) {
    MutexLock lock(callbackMutex_);
    inputCallback_.swap(callback);
    waitForCallbacks(lock);
}

void UsbDioDevice::setErrorCallback(ErrorCallback callback) {
    MutexLock lock(callbackMutex_);
    errorCallback_.swap(callback);
    waitForCallbacks(lock);
}

void UsbDioDevice::notifyChange(int32_t type, int32_t index, int32_t value) {
    if (!notifyEnabled_.load()) {
        return;
    }
    CallbackUse use(*this);
    // The input callback gets a plain state while the event callback gets the raw value: a value
    // of 5 arrives as 1 in the first and as 5 in the second.
    if (use.input && type == IoInputs) {
        use.input(index, value != 0 ? 1 : 0, this);
    }
    if (use.event) {
        use.event(1, type, index, value, this);
    }
}

void UsbDioDevice::notifyError(int32_t code) {
    if (!notifyEnabled_.load()) {
        return;
    }
    CallbackUse use(*this);
    if (use.event) {
        // kIoTypeCount is one past the last point type, so an error notice cannot be mistaken for
        // a point's.
        use.event(0, kIoTypeCount, 0, code, this);
    }
    if (use.error) {
        use.error(code, this);
    }
}

int32_t UsbDioDevice::transactRetry(UsbDioMessage& request, UsbDioMessage& reply) {
    // Without the namespace the name would find this member, which hides the free function.
    return korvel::transactRetry(hid_, request, reply);
}

int32_t UsbDioDevice::openDevice(const std::string& usbSerial) {
    // Held for the whole open, so a close on another thread waits until the board is either fully
    // initialised or closed again.
    MutexLock closing(closeMutex_);
    try {
        // Makes opening an already open device valid: its thread is joined and its board closed
        // first. It also empties usbSerial_, hence the assignment after it.
        closeLocked();
        usbSerial_ = usbSerial;
        const std::vector<uint32_t> ids(kBoardIds.begin(), kBoardIds.end());
        int32_t result = hid_.open(ids, usbSerial);
        if (result == NoError) {
            result = initialiseBoard();
        }
        if (result != NoError) {
            closeLocked();
            usbSerial_ = usbSerial;  // which board failed: the owner matches it again
            // Stored after closeLocked, whose requestStop has just set NotOpen and would overwrite
            // the failure code.
            status_.store(result);
            return result;
        }
        // Comes last, because startApiThread accepts only this status and the thread needs the
        // finished table and flags.
        status_.store(ThreadStopped);
        return NoError;
    } catch (...) {
        // Closing may throw as well; that is swallowed so the caller still gets NotOpen instead of
        // an exception.
        try {
            closeLocked();
            usbSerial_ = usbSerial;
        } catch (...) {
        }
        status_.store(NotOpen);
        return NotOpen;
    }
}

void UsbDioDevice::requestStop() {
    // The status changes before the wake-up, so the thread it rouses already finds the stop.
    status_.store(NotOpen);
    wakeApiThread();
}

void UsbDioDevice::closeDevice() {
    // Asked before closeMutex_ is taken: a callback must not wait for that lock, whose holder may
    // be joining the very thread the callback runs on.
    requestStop();
    if (onApiThread()) {
        return;  // from a callback: the thread stops at its next pass; see the header
    }
    MutexLock closing(closeMutex_);
    closeLocked();
}

void UsbDioDevice::closeKeepingSerial() {
    MutexLock closing(closeMutex_);
    const std::string serial = usbSerial_;
    closeLocked();
    usbSerial_ = serial;
}

void UsbDioDevice::closeLocked() {
    requestStop();
    // Whatever thread exists, started or still starting: it must be gone before the HID
    // device it reads from is closed.
    boost::thread thread;
    {
        MutexLock life(lifeMutex_);  // after closeMutex_
        thread.swap(thread_);
    }
    joinThread(thread);
    // Only now: the thread's last callbacks may still have read the identity.
    usbSerial_.clear();
    name_.clear();
    boardSerial_.clear();
    boardType_.clear();
    firmware_.clear();
    blockText_.clear();
    iniIndex_ = -1;
    hid_.close();
    MutexLock lock(apiMutex_);  // after closeMutex_
    table_.reset();
}

void UsbDioDevice::joinThread(boost::thread& thread) {
    if (thread.joinable()) {
        thread.join();
    }
}

void UsbDioDevice::takeBoardInfo(const BoardInfo& info) {
    boardFlags_ = info.flags;
    {
        MutexLock lock(apiMutex_);  // after closeMutex_
        table_.setBoardFlags(boardFlags_);
    }
    boardType_ = info.type;
    firmware_ = info.firmware;
    infoValue_ = info.infoValue;
    watchdogReset_ = info.watchdogReset;
}

int32_t UsbDioDevice::initialiseBoard() {
    BoardSetup setup;
    const int32_t result = readBoardSetup(hid_, usbSerial_, setup);
    // Kept also when a later step failed, as the reply gave them.
    if (setup.infoRead) {
        takeBoardInfo(setup.info);
    }
    if (result != NoError) {
        return result;
    }
    boardSerial_ = setup.block.serial;
    blockText_ = setup.block.text;
    iniIndex_ = setup.iniIndex;
    name_ = setup.name;
    uint32_t dropped = 0;
    {
        MutexLock lock(apiMutex_);  // after closeMutex_
        dropped = buildBoardTable(table_, setup);
    }
    logDroppedPoints(usbSerial_, dropped);
    // Notifications are still off: this only takes the board's current values.
    return exchangeState(0, 0);
}

}  // namespace korvel
