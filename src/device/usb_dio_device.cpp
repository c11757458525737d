// UsbDioDevice: accessors, callbacks, opening with the board initialisation, closing.
#include "device/usb_dio_device.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/board_ini.h"
#include "device/ini_file.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/transactions.h"

namespace korvel {

namespace {

constexpr uint8_t kCmdBoardInfo = 1;
constexpr size_t kLayoutBufferSize = 128;

// A zero-terminated text of at most `field` bytes: never reads past the field.
std::string fieldText(const uint8_t* start, size_t field) {
    const uint8_t* end = std::find(start, start + field, 0);
    return std::string(start, end);
}

}  // namespace

// One use of the callbacks: copies them and counts itself in flight, so a setter on
// another thread can wait until the old callback is no longer running.
class UsbDioDevice::CallbackUse {
  public:
    explicit CallbackUse(UsbDioDevice& device) : device_(device) {
        std::lock_guard<std::mutex> lock(device_.callbackMutex_);
        input = device_.inputCallback_;
        error = device_.errorCallback_;
        event = device_.eventCallback_;
        ++device_.callbacksInFlight_;
    }
    ~CallbackUse() {
        input = nullptr;
        error = nullptr;
        event = nullptr;
        std::lock_guard<std::mutex> lock(device_.callbackMutex_);
        if (--device_.callbacksInFlight_ == 0) {
            device_.callbacksIdle_.notify_all();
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
    std::lock_guard<std::mutex> lock(apiMutex_);
    return !table_.outputsChanged();
}

uint32_t UsbDioDevice::getCount(uint32_t type) const {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.count(type);
}

uint32_t UsbDioDevice::getInputOutputCount() const {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.count(IoInputs) + table_.count(IoOutputs);
}

int32_t UsbDioDevice::getValue(uint32_t type, uint32_t index) const {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.getValue(type, index);
}

int32_t UsbDioDevice::setValue(uint32_t type, uint32_t index, uint32_t value) {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.setValue(type, index, value);
}

bool UsbDioDevice::isRelay(uint32_t type, uint32_t index) const {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.isRelay(type, index);
}

int32_t UsbDioDevice::configurePoint(uint32_t type, uint32_t index, uint8_t normalState,
                                     int32_t onTime, int32_t offTime) {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.configurePoint(type, index, normalState, onTime, offTime);
}

int32_t UsbDioDevice::getNormalState(uint32_t type, uint32_t index) const {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.getNormalState(type, index);
}

int32_t UsbDioDevice::fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len) {
    return fillStateReport(buffer, offset, len,
                           boost::posix_time::microsec_clock::universal_time());
}

int32_t UsbDioDevice::fillStateReport(uint8_t* buffer, uint32_t offset, uint32_t len,
                                      const boost::posix_time::ptime& now) {
    std::lock_guard<std::mutex> lock(apiMutex_);
    std::memset(buffer, 0, len);
    return table_.fillReport(buffer, offset, len, kMaskAll, now);
}

int32_t UsbDioDevice::getPollPeriod() const {
    std::lock_guard<std::mutex> lock(apiMutex_);
    return table_.pollPeriod();
}

bool UsbDioDevice::onApiThread() const {
    return apiThreadId_.load() == std::this_thread::get_id();
}

void UsbDioDevice::waitForCallbacks(std::unique_lock<std::mutex>& lock) {
    // On the API thread the callback in flight is the caller itself.
    if (onApiThread()) {
        return;
    }
    callbacksIdle_.wait(lock, [this] { return callbacksInFlight_ == 0; });
}

void UsbDioDevice::setEventCallback(EventCallback callback) {
    std::unique_lock<std::mutex> lock(callbackMutex_);
    eventCallback_.swap(callback);
    waitForCallbacks(lock);
}

void UsbDioDevice::setInputCallback(InputCallback callback) {
    std::unique_lock<std::mutex> lock(callbackMutex_);
    inputCallback_.swap(callback);
    waitForCallbacks(lock);
}

void UsbDioDevice::setErrorCallback(ErrorCallback callback) {
    std::unique_lock<std::mutex> lock(callbackMutex_);
    errorCallback_.swap(callback);
    waitForCallbacks(lock);
}

void UsbDioDevice::notifyChange(int32_t type, int32_t index, int32_t value) {
    if (!notifyEnabled_.load()) {
        return;
    }
    CallbackUse use(*this);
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
        use.event(0, kIoTypeCount, 0, code, this);
    }
    if (use.error) {
        use.error(code, this);
    }
}

int32_t UsbDioDevice::transactRetry(UsbDioMessage& request, UsbDioMessage& reply) {
    return korvel::transactRetry(hid_, request, reply);
}

int32_t UsbDioDevice::readConfigBlock(uint8_t* block) {
    return korvel::readConfigBlock(hid_, block);
}

int32_t UsbDioDevice::readIoLayout(uint8_t* buffer, size_t size, uint32_t& count) {
    return korvel::readIoLayout(hid_, buffer, size, count);
}

int32_t UsbDioDevice::openDevice(const std::string& usbSerial) {
    try {
        closeDevice();
        usbSerial_ = usbSerial;
        const std::vector<uint32_t> ids(kBoardIds.begin(), kBoardIds.end());
        int32_t result = hid_.open(ids, usbSerial);
        if (result == NoError) {
            result = initialiseBoard();
        }
        if (result != NoError) {
            closeDevice();
            status_.store(result);
            return result;
        }
        status_.store(ThreadStopped);
        return NoError;
    } catch (...) {
        try {
            closeDevice();
        } catch (...) {
        }
        status_.store(NotOpen);
        return NotOpen;
    }
}

void UsbDioDevice::closeDevice() {
    status_.store(NotOpen);
    if (onApiThread()) {
        return;  // from a callback: the thread stops at its next pass; see the header
    }
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(lifeMutex_);
        thread.swap(thread_);
    }
    if (thread.joinable()) {
        thread.join();
    }
    // Only now: the thread's last callbacks may still have read the identity.
    usbSerial_.clear();
    name_.clear();
    boardSerial_.clear();
    boardType_.clear();
    firmware_.clear();
    blockText_.clear();
    iniIndex_ = -1;
    hid_.close();
    std::lock_guard<std::mutex> lock(apiMutex_);
    table_.reset();
}

int32_t UsbDioDevice::requestBoardInformation() {
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = kCmdBoardInfo;
    request[4] = 0;
    request.put32(32, 1);
    request.put32(40, wallClockSeconds());
    const int32_t result = transactRetry(request, reply);
    if (result != NoError) {
        return result;
    }
    boardFlags_ = reply.get32(36);
    {
        std::lock_guard<std::mutex> lock(apiMutex_);
        table_.setBoardFlags(boardFlags_);
    }
    // The check byte is no text: both texts end at the last data byte at the latest.
    boardType_ = fieldText(reply.data() + 9, kMessageSize - 1 - 9);
    firmware_ = fieldText(reply.data() + 19, kMessageSize - 1 - 19);
    infoValue_ = reply.get32(44);
    watchdogReset_ = reply[48] != 0;
    return NoError;
}

int32_t UsbDioDevice::readBlockTexts() {
    uint8_t block[kConfigBlockSize] = {};
    const int32_t result = readConfigBlock(block);
    if (result != NoError) {
        return result;
    }
    boardSerial_ = fieldText(block + 1, 64);
    name_ = fieldText(block + 65, 64);
    blockText_ = fieldText(block + 129, 16);
    return NoError;
}

int32_t UsbDioDevice::initialiseBoard() {
    const IniFile ini(boardIniPath());  // a file that does not load gives the defaults
    name_.clear();
    boardSerial_.clear();
    boardType_.clear();
    firmware_.clear();
    blockText_.clear();

    int32_t result = requestBoardInformation();
    if (result != NoError) {
        return result;
    }
    result = readBlockTexts();
    if (result != NoError) {
        return result;
    }

    iniIndex_ = findIniIndex(ini, boardSerial_);
    BoardIniRecord record;
    if (iniIndex_ >= 0) {
        readBoardIni(iniIndex_, record);
    }
    if (!record.name.empty()) {
        name_ = record.name;
    } else if (name_.empty()) {
        name_ = hid_.getProductString();
        if (name_.empty()) {
            name_ = kDefaultName;
        }
    }

    uint8_t codes[kLayoutBufferSize] = {};
    uint32_t count = 0;
    result = readIoLayout(codes, sizeof codes, count);
    if (result != NoError) {
        return result;
    }
    {
        std::lock_guard<std::mutex> lock(apiMutex_);
        table_.build(codes, std::min<uint32_t>(count, kLayoutBufferSize));
        for (int32_t type = 0; type < kIoTypeCount; ++type) {
            const int32_t limit = record.limits[type];
            if (limit >= 0 && table_.count(type) >= static_cast<uint32_t>(limit)) {
                table_.resize(type, static_cast<uint32_t>(limit));
            }
        }
    }
    // Notifications are still off: this only takes the board's current values.
    return exchangeState(0, 0);
}

}  // namespace korvel
