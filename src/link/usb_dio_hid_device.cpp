#include "link/usb_dio_hid_device.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "link/board_ids.h"
#include "link/result_code.h"

namespace korvel {

namespace {

using Clock = std::chrono::steady_clock;

// Messages already queued before a request goes out: at most what the access layer
// keeps, so a board that never stops talking cannot hold the caller here.
constexpr int kFlushLimit = 32;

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
    const std::wstring wide = widen(serial);
    int openError = usbhid::kOpenFailed;
    device_ = usbhid::hid_open(usbVendor(id), usbProduct(id), wide.c_str(), &openError);
    if (device_ != nullptr) {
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
        usbhid::hid_close(device_);
        device_ = nullptr;
    }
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
    if (handler_) {
        handler_(message);
    }
}

int32_t UsbDioHidDevice::flushQueued() {
    UsbDioMessage message;
    for (int i = 0; i < kFlushLimit; ++i) {
        const int32_t result = readMessage(message, 0);
        if (result == CommTimeout) {
            return NoError;
        }
        if (result != NoError) {
            return result;
        }
        dispatch(message);
    }
    return NoError;
}

int32_t UsbDioHidDevice::transact(UsbDioMessage& request, UsbDioMessage& reply) {
    if (!isOpen()) {
        return NotOpen;
    }
    request.seal();
    // A reply that came too late for an earlier attempt must not pass for this one's.
    const int32_t flushed = flushQueued();
    if (flushed != NoError) {
        return flushed;
    }
    sendBuffer_[0] = 0;
    std::copy(request.bytes.begin(), request.bytes.end(), sendBuffer_.begin() + 1);
    const int written = usbhid::hid_write(device_, sendBuffer_.data(), sendBuffer_.size());
    if (written < static_cast<int>(kMessageSize)) {
        return CommTimeout;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
        const int waitMs = remainingMs(deadline);
        if (waitMs <= 0) {
            return CommTimeout;
        }
        const int32_t result = readMessage(reply, waitMs);
        if (result != NoError) {
            return result;
        }
        if (reply.command() == request.command()) {
            return reply.status();
        }
        dispatch(reply);
    }
}

int32_t UsbDioHidDevice::drain(int timeoutMs) {
    if (!isOpen()) {
        return NotOpen;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    UsbDioMessage message;
    int waitMs = std::max(timeoutMs, 0);
    for (;;) {
        const int32_t result = readMessage(message, waitMs);
        if (result == CommTimeout) {
            return NoError;  // also an unplugged board: the next transaction reports it
        }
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
