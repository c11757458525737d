#include "link/usb_dio_hid_device.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "link/board_ids.h"
#include "link/reply_echo.h"
#include "link/result_code.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// Owed replies kept per command: more than a few in a row means the board is not late
// but gone, and the count is cleared by the first attempt that finds it answering again.
constexpr uint8_t kOwedLimit = 8;

// One wide character per byte. Unsigned, because enumerateSerials narrows a wide
// character to its low 8 bits: only unsigned widening gives back the same text.
std::wstring widen(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (char c : text) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    }
    return out;
}

// Whole milliseconds left until the deadline, rounded up; 0 or less once it has passed.
int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

}  // namespace

UsbDioHidDevice::~UsbDioHidDevice() {
    close();
}

int32_t UsbDioHidDevice::openId(uint32_t id, const std::string& serial) {
    close();
    forgetReplies();
    const std::wstring wide = widen(serial);
    int openError = usbhid::kOpenFailed;
    device_ = usbhid::hid_open(usbVendor(id), usbProduct(id), wide.c_str(), &openError);
    if (device_ != nullptr) {
        MutexLock lock(wakeMutex_);
        wakeTarget_ = device_;
        return NoError;
    }
    return openError == usbhid::kOpenLocked ? DeviceBusy : OpenFailed;
}

int32_t UsbDioHidDevice::open(const std::vector<uint32_t>& ids, const std::string& serial) {
    if (ids.empty()) {
        return PointOutOfRange;
    }
    int32_t result = OpenFailed;
    for (uint32_t id : ids) {
        result = openId(id, serial);
        if (result == NoError || result == DeviceBusy) {
            return result;  // a busy board is not looked for under other ids
        }
    }
    return result;
}

void UsbDioHidDevice::close() {
    if (device_ != nullptr) {
        {
            MutexLock lock(wakeMutex_);
            wakeTarget_ = nullptr;
        }
        usbhid::hid_close(device_);
        device_ = nullptr;
    }
    forgetReplies();
}

void UsbDioHidDevice::forgetReplies() {
    owed_.fill(0);
    echoes_.fill(false);
}

int32_t UsbDioHidDevice::readMessage(UsbDioMessage& message, int timeoutMs) {
    if (!isOpen()) {
        return NotOpen;
    }
    const int n = usbhid::hid_read_timeout(device_, message.data(), kMessageSize, timeoutMs);
    if (n != static_cast<int>(kMessageSize)) {
        return CommTimeout;
    }
    return message.verify();
}

void UsbDioHidDevice::dispatch(UsbDioMessage& message) {
    // A reply of a command whose reply is owed, seen outside that command's wait, is the
    // owed one: the next request of the command then gets its own.
    uint8_t& owed = owed_[message.command()];
    if (owed > 0) {
        --owed;
    }
    if (handler_) {
        handler_(message);
    }
}

int32_t UsbDioHidDevice::takeQueued() {
    flushedCount_ = 0;
    while (flushedCount_ < flushed_.size()) {
        const int32_t result = readMessage(flushed_[flushedCount_], 0);
        if (result == CommTimeout) {
            return NoError;
        }
        if (result != NoError) {
            return result;
        }
        ++flushedCount_;
    }
    return NoError;
}

void UsbDioHidDevice::dispatchTaken() {
    for (size_t i = 0; i < flushedCount_; ++i) {
        dispatch(flushed_[i]);
    }
    flushedCount_ = 0;
}

UsbDioHidDevice::ReplyKind UsbDioHidDevice::classify(const UsbDioMessage& request,
                                                     const UsbDioMessage& reply) const {
    const uint8_t command = request.command();
    const std::optional<MessageField> echo = replyEchoField(command);
    if (echo && echoes_[command] &&
        !std::equal(request.data() + echo->at, request.data() + echo->end(),
                    reply.data() + echo->at)) {
        return ReplyKind::Stale;
    }
    return owed_[command] > 0 ? ReplyKind::Owed : ReplyKind::Ours;
}

// A reply that gives back nonzero request bytes unchanged shows that the board echoes:
// zeros prove nothing, a board that does not echo sends zeros there.
void UsbDioHidDevice::learnEcho(const UsbDioMessage& request, const UsbDioMessage& reply) {
    const std::optional<MessageField> echo = replyEchoField(request.command());
    if (!echo) {
        return;
    }
    const uint8_t* asked = request.data() + echo->at;
    const uint8_t* answered = reply.data() + echo->at;
    const bool nonzero = std::any_of(asked, asked + echo->width, [](uint8_t b) { return b != 0; });
    if (nonzero && std::equal(asked, asked + echo->width, answered)) {
        echoes_[request.command()] = true;
    }
}

int32_t UsbDioHidDevice::awaitReply(const UsbDioMessage& request, UsbDioMessage& reply) {
    const uint8_t command = request.command();
    bool setAside = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
        const int waitMs = remainingMs(deadline);
        const int32_t result = waitMs > 0 ? readMessage(reply, waitMs) : CommTimeout;
        if (result == CommTimeout) {
            // Ours may still come, unless we set aside the reply the board did send.
            owed_[command] =
                setAside ? 0 : static_cast<uint8_t>(std::min<int>(owed_[command] + 1, kOwedLimit));
            return CommTimeout;
        }
        if (result != NoError) {
            return result;
        }
        if (reply.command() != command) {
            dispatch(reply);
            continue;
        }
        switch (classify(request, reply)) {
            case ReplyKind::Ours:
                learnEcho(request, reply);
                return reply.status();
            case ReplyKind::Owed:
                // If the owed reply was lost, this was ours: give it the full wait again.
                deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
                [[fallthrough]];
            case ReplyKind::Stale:
                setAside = true;
                dispatch(reply);
                break;
        }
    }
}

int32_t UsbDioHidDevice::transact(UsbDioMessage& request, UsbDioMessage& reply) {
    if (!isOpen()) {
        return NotOpen;
    }
    request.seal();
    // A reply that came too late for an earlier attempt must not pass for this one's. What
    // is queued is handled after the request has gone out, still before its reply: the
    // handler may be slow, and the request must not wait behind a backlog.
    const int32_t flushed = takeQueued();
    if (flushed != NoError) {
        dispatchTaken();
        return flushed;
    }
    sendBuffer_[0] = 0;
    std::copy(request.bytes.begin(), request.bytes.end(), sendBuffer_.begin() + 1);
    // The report number counts: a whole write is 65 bytes.
    const int written = usbhid::hid_write(device_, sendBuffer_.data(), sendBuffer_.size());
    dispatchTaken();
    if (written != static_cast<int>(sendBuffer_.size())) {
        return CommTimeout;
    }
    return awaitReply(request, reply);
}

int32_t UsbDioHidDevice::drain(int timeoutMs) {
    bool readFailed = false;
    return drainFor(timeoutMs, false, readFailed);
}

int32_t UsbDioHidDevice::drainUntilWoken(int timeoutMs, bool& readFailed) {
    return drainFor(timeoutMs, true, readFailed);
}

int32_t UsbDioHidDevice::drainFor(int timeoutMs, bool wakeable, bool& readFailed) {
    readFailed = false;
    if (!isOpen()) {
        return NotOpen;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    UsbDioMessage message;
    int waitMs = std::max(timeoutMs, 0);
    for (;;) {
        const int n = wakeable
                          ? usbhid::hid_read_wakeable(device_, message.data(), kMessageSize, waitMs)
                          : usbhid::hid_read_timeout(device_, message.data(), kMessageSize, waitMs);
        if (n != static_cast<int>(kMessageSize)) {
            // Also an unplugged board: the next transaction reports it.
            readFailed = n < 0;
            return NoError;
        }
        const int32_t result = message.verify();
        if (result != NoError) {
            return result;
        }
        dispatch(message);
        waitMs = remainingMs(deadline);
        if (waitMs <= 0) {
            return NoError;
        }
    }
}

void UsbDioHidDevice::wake() {
    MutexLock lock(wakeMutex_);
    usbhid::hid_wake(wakeTarget_);
}

void UsbDioHidDevice::setMessageHandler(MessageHandler handler) {
    handler_ = std::move(handler);
}

std::string UsbDioHidDevice::getProductString() {
    if (!isOpen()) {
        return {};
    }
    wchar_t buffer[kMessageSize + 1] = {};
    if (usbhid::hid_get_product_string(device_, buffer, kMessageSize + 1) != 0) {
        return {};
    }
    return narrow(buffer);
}

int32_t UsbDioHidDevice::enumerateSerials(const std::vector<uint32_t>& ids,
                                          std::vector<std::string>& serials) {
    std::vector<std::pair<std::string, std::string>> found;  // port name, serial
    for (uint32_t id : ids) {
        usbhid::hid_device_info* list = usbhid::hid_enumerate(usbVendor(id), usbProduct(id));
        for (auto* info = list; info != nullptr; info = info->next) {
            if (info->serial_number) {
                found.emplace_back(info->port_name.value_or(std::string()),
                                   narrow(*info->serial_number));
            }
        }
        usbhid::hid_free_enumeration(list);
    }
    // Port names compare as bytes, so "1-10" comes before "1-2".
    std::sort(found.begin(), found.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : found) {
        if (std::find(serials.begin(), serials.end(), entry.second) == serials.end()) {
            serials.push_back(entry.second);
        }
    }
    return NoError;
}

}  // namespace korvel
