// UsbDioDevice: one open USB digital-I/O board. It owns the board's IO table, its HID
// device and its API thread, which keeps the table and the board in step and reports
// changes and errors through three callbacks.
//
// Threads and locks. The rules the compiler can check are annotations at the members
// and functions below (clang's thread-safety analysis, whose beta checks take the
// ACQUIRED_AFTER orders); what it cannot check is said here:
// - Lock order: closeMutex_ before lifeMutex_ and apiMutex_ (a close joins the thread,
//   then empties the table); startMutex_ before lifeMutex_. apiMutex_ and callbackMutex_
//   are innermost: nothing is taken while either is held.
// - No lock of this object is held while a callback runs: every function on the way to
//   one excludes apiMutex_ and callbackMutex_. The other three are held only where no
//   callback runs: closeDevice and startApiThread return before taking theirs on the API
//   thread, and openDevice's first exchange runs with notifications still off.
// - A thread is joined under closeMutex_ (closeDevice) or startMutex_ (startApiThread
//   collecting an ended one), never under lifeMutex_ (joinThread).
// - status_, notifyEnabled_ and apiThreadId_ are atomic: any thread reads them.
// - The identity strings, board flags, info value and watchdog-reset flag are written
//   under closeMutex_ only (openDevice and closeDevice, which the owner runs one at a time
//   and never from a callback) and read without a lock; the API thread reads the flags
//   after its start has ordered them, and clears the watchdog-reset flag once.
//
// A thread counts from the moment startApiThread creates it: the status is 0 from then
// until the thread's last step, so a thread that has not run yet is never reported as
// stopped, and closeDevice always finds and joins it before it closes the HID device.
//
// Callbacks run on the API thread with no lock of this object held; they may call the IO
// accessors. They must not call openDevice or closeDevice, nor destroy the device: both
// wait for the API thread, which is the thread running the callback. (closeDevice called
// from a callback only asks the thread to stop; the next closeDevice from another thread
// finishes the close.)
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <boost/thread/thread.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "device/io_table.h"
#include "link/board_info_message.h"
#include "link/usb_dio_hid_device.h"
#include "link/usb_dio_message.h"

namespace korvel {

class UsbDioDevice {
  public:
    // kind 1: point (type, index) changed to value; kind 0: error notice, type 13,
    // index 0, value = code.
    using EventCallback = std::function<void(int32_t kind, int32_t type, int32_t index,
                                             int32_t value, UsbDioDevice* device)>;
    // Changes of inputs (type 0) only; state is 0 or 1.
    using InputCallback = std::function<void(int32_t index, int32_t state, UsbDioDevice* device)>;
    using ErrorCallback = std::function<void(int32_t code, UsbDioDevice* device)>;
    // The clock the API thread schedules its polls and keep-alives by.
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    // Runs first on every new API thread (tests: a thread that starts slowly).
    using StartHook = std::function<void()>;

    // The longest wait of a thread scheduled by a clock set with setClock.
    static constexpr int kDrainTimeoutMs = 10;
    static constexpr std::chrono::seconds kKeepAlivePeriod{60};
    // Stack of an API thread: its deepest use, with the host's callbacks building and
    // sending event documents, is about 13 KiB; a default stack of 8 MB per board would
    // fill a 32-bit host's address space.
    static constexpr size_t kApiThreadStackBytes = 256 * 1024;

    UsbDioDevice();
    // Closes the device and waits for the API thread.
    virtual ~UsbDioDevice();
    UsbDioDevice(const UsbDioDevice&) = delete;
    UsbDioDevice& operator=(const UsbDioDevice&) = delete;

    // Identity, read without a lock (see above).
    const std::string& getUsbSerial() const { return usbSerial_; }
    const std::string& getName() const { return name_; }
    const std::string& getBoardSerial() const { return boardSerial_; }
    const std::string& getBoardType() const { return boardType_; }
    const std::string& getFirmware() const { return firmware_; }
    const std::string& getBlockText() const { return blockText_; }
    int32_t getIniIndex() const { return iniIndex_; }
    uint32_t getInfoValue() const { return infoValue_; }
    uint32_t getBoardFlags() const { return boardFlags_; }

    // -102 not open, -100 open and idle, 0 API thread running, other: the failure.
    int32_t getStatus() const { return status_.load(); }
    void setStatus(int32_t status) { status_.store(status); }
    bool isRunning() const { return status_.load() == 0; }
    // True when not running, or when every output change has gone to the board.
    bool outputsSettled() const EXCLUDES(apiMutex_);

    // Waits until every output change made before the call has gone to the board in a
    // whole exchange, the thread stops, or the deadline passes. True when they went.
    bool waitOutputsSent(std::chrono::steady_clock::time_point deadline) EXCLUDES(apiMutex_);

    // IO accessors: one locked IoTable call each, result unchanged. Those that change an
    // output or a flashing period wake the API thread.
    uint32_t getCount(uint32_t type) const EXCLUDES(apiMutex_);
    uint32_t getInputCount() const { return getCount(IoInputs); }
    uint32_t getOutputCount() const { return getCount(IoOutputs); }
    uint32_t getInputOutputCount() const EXCLUDES(apiMutex_);
    int32_t getValue(uint32_t type, uint32_t index) const EXCLUDES(apiMutex_);
    int32_t getInput(uint32_t index) const { return getValue(IoInputs, index); }
    int32_t getOutput(uint32_t index) const { return getValue(IoOutputs, index); }
    int32_t setValue(uint32_t type, uint32_t index, uint32_t value) EXCLUDES(apiMutex_);
    int32_t setOutput(uint32_t index, uint8_t value) { return setValue(IoOutputs, index, value); }
    bool isRelay(uint32_t index) const { return isRelay(IoOutputs, index); }
    bool isRelay(uint32_t type, uint32_t index) const EXCLUDES(apiMutex_);
    int32_t configurePoint(uint32_t type, uint32_t index, uint8_t normalState, int32_t onTime,
                           int32_t offTime) EXCLUDES(apiMutex_);
    int32_t setInputNormalState(uint32_t index, uint8_t normalState) {
        return configurePoint(IoInputs, index, normalState, 0, 0);
    }
    // Also stops a flashing output.
    int32_t setOutputNormalState(uint32_t index, uint8_t normalState) {
        return configurePoint(IoOutputs, index, normalState, 0, 0);
    }
    int32_t getNormalState(uint32_t type, uint32_t index) const EXCLUDES(apiMutex_);
    int32_t getInputNormalState(uint32_t index) const { return getNormalState(IoInputs, index); }
    int32_t getOutputNormalState(uint32_t index) const { return getNormalState(IoOutputs, index); }
    // Zeroes len bytes of buffer, then fills the window at offset with every point. An
    // exchange passes one `now` for all its windows, so a flashing point shows one phase
    // in the bytes two windows share.
    int32_t fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len) EXCLUDES(apiMutex_);
    int32_t fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len,
                            const boost::posix_time::ptime& now) EXCLUDES(apiMutex_);
    // The period in milliseconds the API thread polls at now: 900, or the shortest on or
    // off time of the points flashing now (an unlit LED with flashing times does not count).
    int32_t getPollPeriod() const EXCLUDES(apiMutex_);

    // Callback setters; an empty function turns a callback off. Called off the API thread,
    // a setter returns only after any callback in progress has returned, so once the
    // event callback is cleared nothing calls the old one any more. A callback must
    // therefore never wait for a thread that may be inside a setter.
    void setEventCallback(EventCallback callback) EXCLUDES(callbackMutex_);
    void setInputCallback(InputCallback callback) EXCLUDES(callbackMutex_);
    void setErrorCallback(ErrorCallback callback) EXCLUDES(callbackMutex_);

    // Calls the callbacks while notifications are enabled (the API thread runs).
    void notifyChange(int32_t type, int32_t index, int32_t value)
        EXCLUDES(apiMutex_, callbackMutex_);
    void notifyError(int32_t code) EXCLUDES(apiMutex_, callbackMutex_);

    // Opens the board with this USB serial and initialises it: 0 (status -100) or the
    // failure, which is also left as the status. An exception gives -102. After a failure
    // the USB serial stays, so the owner can still tell which board this was.
    int32_t openDevice(const std::string& usbSerial) EXCLUDES(closeMutex_);
    // Stops the API thread, waits for it, closes the board, empties the identity (USB
    // serial included) and the table.
    void closeDevice() EXCLUDES(closeMutex_);
    // The same, but the USB serial stays, as after a failed open. Not from a callback.
    void closeKeepingSerial() EXCLUDES(closeMutex_);
    // The first half of closeDevice: tells the API thread to stop (status -102) and returns
    // at once. Closing many boards, ask them all first, then close each.
    void requestStop();

    // Starts the API thread when the status is -100 and returns the status at once: 0
    // from the moment the thread exists (it may not have run yet). Otherwise returns the
    // status and starts nothing. A refused thread throws std::system_error and leaves
    // the status at -100.
    int32_t startApiThread() EXCLUDES(startMutex_, lifeMutex_);
    // Replaces the scheduling clock (tests); takes effect at the next start.
    void setClock(SteadyClock clock) EXCLUDES(lifeMutex_);
    // Sets the hook every later start runs first on its new thread (tests).
    void setStartHook(StartHook hook) EXCLUDES(lifeMutex_);

    // A transaction with the board. After initialisation only the API thread may use it:
    // transactions on one board must not overlap. Messages that arrive meanwhile go to the
    // message handler, which may run callbacks.
    int32_t transactRetry(UsbDioMessage& request, UsbDioMessage& reply)
        EXCLUDES(apiMutex_, callbackMutex_);
    // Exchanges the whole state report window by window; 0 or the first failure.
    // A basic-protocol board takes every window as the one at offset 0, so it exchanges
    // only that one: bytes 0 to 26 (its initialisation leaves out points beyond them).
    int32_t exchangeState(uint8_t writeFlag, uint8_t reportAll) EXCLUDES(apiMutex_, callbackMutex_);
    // Takes a received window into the table and reports changes of read-only points
    // (every read-only point when reportAll is set and offset is 0). Always 0.
    int32_t applyInputs(const uint8_t* data, uint32_t offset, uint32_t len, uint8_t includeWritable,
                        uint8_t reportAll) EXCLUDES(apiMutex_, callbackMutex_);
    // Handler of messages the board sends unasked: commands 0, 4 and 7.
    void onMessage(UsbDioMessage& message) EXCLUDES(apiMutex_, callbackMutex_);

  private:
    class CallbackUse;

    // The time sent to the board: wall-clock seconds since 1970.
    static uint32_t wallClockSeconds();
    void closeLocked() REQUIRES(closeMutex_);
    // Asks the board what board_init.h reads, keeps the answers, builds the table and
    // takes the board's current state.
    int32_t initialiseBoard() REQUIRES(closeMutex_) EXCLUDES(apiMutex_, callbackMutex_);
    void takeBoardInfo(const BoardInfo& info) REQUIRES(closeMutex_) EXCLUDES(apiMutex_);
    // Waits for a thread taken out of thread_.
    void joinThread(boost::thread& thread) EXCLUDES(lifeMutex_);
    int32_t apiThread(const StartHook& hook, const SteadyClock& clock, bool realClock)
        EXCLUDES(apiMutex_, callbackMutex_);
    int32_t runApiLoop(const SteadyClock& clock, bool realClock, int32_t& ownStatus)
        EXCLUDES(apiMutex_, callbackMutex_);
    // Drains until woken or timeoutMs; sets pollNow when a read failed.
    int32_t drainMessages(bool& pollNow, int timeoutMs) EXCLUDES(apiMutex_, callbackMutex_);
    // The drain's time-out for this much time left until the next due step.
    static int waitMs(std::chrono::steady_clock::duration left, bool realClock);
    // Makes the API thread look at its work now: ends its wait, or the next one.
    void wakeApiThread();
    void sendKeepAlive() EXCLUDES(apiMutex_, callbackMutex_);
    bool onApiThread() const;
    // Waits, under the callback mutex, until no callback runs on another thread.
    void waitForCallbacks(MutexLock& lock) REQUIRES(callbackMutex_);

    // The locks, in the order they are taken (see the top of this file).
    Mutex closeMutex_;  // one open or close at a time
    Mutex startMutex_;  // one start at a time
    Mutex lifeMutex_ ACQUIRED_AFTER(closeMutex_, startMutex_);
    mutable Mutex apiMutex_ ACQUIRED_AFTER(closeMutex_);
    mutable Mutex callbackMutex_;  // innermost, as apiMutex_

    // Written under closeMutex_, read without a lock.
    std::string usbSerial_;
    std::string name_;
    std::string boardSerial_;
    std::string boardType_;
    std::string firmware_;
    std::string blockText_;
    int32_t iniIndex_ = -1;
    uint32_t boardFlags_ = 0;
    uint32_t infoValue_ = 0;
    bool watchdogReset_ = false;

    InputCallback inputCallback_ GUARDED_BY(callbackMutex_);
    ErrorCallback errorCallback_ GUARDED_BY(callbackMutex_);
    EventCallback eventCallback_ GUARDED_BY(callbackMutex_);
    int callbacksInFlight_ GUARDED_BY(callbackMutex_) = 0;
    CondVar callbacksIdle_;  // with callbackMutex_

    // Counts an output change that sets the table's outputs-changed flag; true if so.
    bool noteOutputChange() REQUIRES(apiMutex_);

    IoTable table_ GUARDED_BY(apiMutex_);
    // Output changes made, and how many of them the last whole exchange carried.
    uint64_t outputChanges_ GUARDED_BY(apiMutex_) = 0;
    uint64_t outputsSent_ GUARDED_BY(apiMutex_) = 0;
    CondVar outputsSentChanged_;  // with apiMutex_; also when the thread ends

    std::atomic<bool> notifyEnabled_{false};
    // The thread's state and the failure in one word, on purpose: the ending thread sets
    // -100 only while the status is still the code it stored, so a close or setStatus
    // meanwhile wins; that takes one compare-exchange over both.
    std::atomic<int32_t> status_{-102};
    UsbDioHidDevice hid_;

    boost::thread thread_ GUARDED_BY(lifeMutex_);
    SteadyClock clock_ GUARDED_BY(lifeMutex_);
    StartHook startHook_ GUARDED_BY(lifeMutex_);
    std::atomic<std::thread::id> apiThreadId_{};
};

}  // namespace korvel
