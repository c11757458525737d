// UsbDioDevice: one open USB digital-I/O board. It owns the board's IO table, its HID
// device and its API thread, which keeps the table and the board in step and reports
// changes and errors through three callbacks.
//
// Threads and locks:
// - apiMutex_ guards table_. Every IO accessor holds it for one table call.
// - callbackMutex_ guards the three callbacks and callbacksInFlight_. It is held only to
//   copy or store a callback, never while one runs.
// - lifeMutex_ guards thread_, entered_ and clock_; startMutex_ serialises
//   startApiThread. Neither is held while a thread is joined or a callback runs.
// - Lock order where two nest: startMutex_ before lifeMutex_. apiMutex_ and
//   callbackMutex_ never nest with anything.
// - status_, notifyEnabled_ and apiThreadId_ are atomic: any thread reads them.
// - The identity strings, board flags, info value and watchdog-reset flag are written by
//   openDevice and closeDevice only, which the owner runs one at a time and never from a
//   callback; the API thread reads the flags after its start has ordered them.
//
// Callbacks run on the API thread with no lock of this object held; they may call the IO
// accessors. They must not call openDevice or closeDevice, nor destroy the device: both
// wait for the API thread, which is the thread running the callback. (closeDevice called
// from a callback only asks the thread to stop; the next closeDevice from another thread
// finishes the close.)
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "device/io_table.h"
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

    static constexpr const char* kDefaultName = "Pelko Input Output Module";
    static constexpr int kDrainTimeoutMs = 10;
    static constexpr int kStartWaitMs = 200;
    static constexpr std::chrono::seconds kKeepAlivePeriod{60};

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
    bool outputsSettled() const;

    // IO accessors: one locked IoTable call each, result unchanged.
    uint32_t getCount(uint32_t type) const;
    uint32_t getInputCount() const { return getCount(IoInputs); }
    uint32_t getOutputCount() const { return getCount(IoOutputs); }
    uint32_t getInputOutputCount() const;
    int32_t getValue(uint32_t type, uint32_t index) const;
    int32_t getInput(uint32_t index) const { return getValue(IoInputs, index); }
    int32_t getOutput(uint32_t index) const { return getValue(IoOutputs, index); }
    int32_t setValue(uint32_t type, uint32_t index, uint32_t value);
    int32_t setOutput(uint32_t index, uint8_t value) { return setValue(IoOutputs, index, value); }
    bool isRelay(uint32_t index) const { return isRelay(IoOutputs, index); }
    bool isRelay(uint32_t type, uint32_t index) const;
    int32_t configurePoint(uint32_t type, uint32_t index, uint8_t normalState, int32_t onTime,
                           int32_t offTime);
    int32_t setInputNormalState(uint32_t index, uint8_t normalState) {
        return configurePoint(IoInputs, index, normalState, 0, 0);
    }
    // Also stops a flashing output.
    int32_t setOutputNormalState(uint32_t index, uint8_t normalState) {
        return configurePoint(IoOutputs, index, normalState, 0, 0);
    }
    int32_t getNormalState(uint32_t type, uint32_t index) const;
    int32_t getInputNormalState(uint32_t index) const { return getNormalState(IoInputs, index); }
    int32_t getOutputNormalState(uint32_t index) const { return getNormalState(IoOutputs, index); }
    // Zeroes len bytes of buffer, then fills the window at offset with every point. An
    // exchange passes one `now` for all its windows, so a flashing point shows one phase
    // in the bytes two windows share.
    int32_t fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len);
    int32_t fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len,
                            const boost::posix_time::ptime& now);
    // The table's poll period in milliseconds.
    int32_t getPollPeriod() const;

    // Callback setters; an empty function turns a callback off. Called off the API thread,
    // a setter returns only after any callback in progress has returned, so once the
    // event callback is cleared nothing calls the old one any more. A callback must
    // therefore never wait for a thread that may be inside a setter.
    void setEventCallback(EventCallback callback);
    void setInputCallback(InputCallback callback);
    void setErrorCallback(ErrorCallback callback);

    // Calls the callbacks while notifications are enabled (the API thread runs).
    void notifyChange(int32_t type, int32_t index, int32_t value);
    void notifyError(int32_t code);

    // Opens the board with this USB serial and initialises it: 0 (status -100) or the
    // failure, which is also left as the status. An exception gives -102.
    int32_t openDevice(const std::string& usbSerial);
    // Stops the API thread, waits for it, closes the board and empties the table.
    void closeDevice();

    // Starts the API thread when the status is -100 and waits up to 200 ms for it to
    // run; returns the status. A refused thread throws std::system_error.
    int32_t startApiThread();
    // Replaces the scheduling clock (tests); takes effect at the next start.
    void setClock(SteadyClock clock);

    // Link operations on the board. After initialisation only the API thread may use
    // them: transactions on one board must not overlap.
    int32_t transactRetry(UsbDioMessage& request, UsbDioMessage& reply);
    int32_t readConfigBlock(uint8_t* block);
    int32_t readIoLayout(uint8_t* buffer, size_t size, uint32_t& count);
    // Exchanges the whole state report window by window; 0 or the first failure.
    int32_t exchangeState(uint8_t writeFlag, uint8_t reportAll);
    // Takes a received window into the table and reports changes of read-only points
    // (every read-only point when reportAll is set and offset is 0). Always 0.
    int32_t applyInputs(const uint8_t* data, uint32_t offset, uint32_t len, uint8_t includeWritable,
                        uint8_t reportAll);
    // Handler of messages the board sends unasked: commands 0, 4 and 7.
    void onMessage(UsbDioMessage& message);

  private:
    class CallbackUse;

    // The time sent to the board: wall-clock seconds since 1970.
    static uint32_t wallClockSeconds();
    int32_t initialiseBoard();
    int32_t requestBoardInformation();
    int32_t readBlockTexts();
    int32_t apiThread();
    int32_t runApiLoop(const SteadyClock& clock, int32_t& ownStatus);
    int32_t drainMessages(std::chrono::steady_clock::time_point& nextPoll,
                          std::chrono::steady_clock::time_point now);
    void sendKeepAlive();
    bool onApiThread() const;
    // Waits, under the callback mutex, until no callback runs on another thread.
    void waitForCallbacks(std::unique_lock<std::mutex>& lock);

    std::string usbSerial_;
    std::string name_;
    std::string boardSerial_;
    std::string boardType_;
    std::string firmware_;
    std::string blockText_;
    int32_t iniIndex_ = -1;

    InputCallback inputCallback_;
    ErrorCallback errorCallback_;
    EventCallback eventCallback_;
    int callbacksInFlight_ = 0;  // guarded by callbackMutex_
    std::condition_variable callbacksIdle_;

    IoTable table_;  // guarded by apiMutex_
    mutable std::mutex apiMutex_;
    mutable std::mutex callbackMutex_;

    std::atomic<bool> notifyEnabled_{false};
    std::atomic<int32_t> status_{-102};
    uint32_t boardFlags_ = 0;
    UsbDioHidDevice hid_;

    std::thread thread_;    // guarded by lifeMutex_
    bool entered_ = false;  // guarded by lifeMutex_: the new thread has tried to enter 0
    SteadyClock clock_;     // guarded by lifeMutex_
    std::mutex lifeMutex_;
    std::condition_variable enteredCv_;
    std::mutex startMutex_;
    std::atomic<std::thread::id> apiThreadId_{};

    uint32_t infoValue_ = 0;
    bool watchdogReset_ = false;
    uint32_t messagesHandled_ = 0;  // API thread only
};

}  // namespace korvel
