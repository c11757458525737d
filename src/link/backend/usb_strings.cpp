#include "link/backend/usb_strings.h"

#include <memory>
#include <vector>

#include "link/backend/usb_context.h"

namespace korvel::usbhid {
namespace {

constexpr unsigned kControlTimeoutMs = 1000;
constexpr uint16_t kMaxDescriptor = 255;

struct TransferFree {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

// GET_DESCRIPTOR(STRING): the descriptor's bytes, or none.
std::optional<std::vector<unsigned char>> getStringDescriptor(libusb_device_handle* handle,
                                                              uint8_t index, uint16_t language) {
    std::unique_ptr<libusb_transfer, TransferFree> transfer(libusb_alloc_transfer(0));
    if (!transfer) {
        return std::nullopt;
    }
    std::vector<unsigned char> buffer(LIBUSB_CONTROL_SETUP_SIZE + kMaxDescriptor);
    libusb_fill_control_setup(buffer.data(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                              kMaxDescriptor);
    libusb_fill_control_transfer(transfer.get(), handle, buffer.data(), nullptr, nullptr,
                                 kControlTimeoutMs);
    if (runTransfer(transfer.get()) != LIBUSB_TRANSFER_COMPLETED) {
        return std::nullopt;
    }
    const unsigned char* data = buffer.data() + LIBUSB_CONTROL_SETUP_SIZE;
    const int length = transfer->actual_length;
    if (length < 2 || data[1] != LIBUSB_DT_STRING || data[0] > length) {
        return std::nullopt;
    }
    return std::vector<unsigned char>(data, data + data[0]);
}

}  // namespace

std::wstring decodeUtf16le(const unsigned char* bytes, size_t length) {
    std::wstring text;
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
            const uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

std::optional<std::wstring> readStringDescriptor(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) {
        return std::nullopt;
    }
    // String 0 lists the languages; the first one is the device's own.
    const auto languages = getStringDescriptor(handle, 0, 0);
    if (!languages || languages->size() < 4) {
        return std::nullopt;
    }
    const uint16_t language = (*languages)[2] | ((*languages)[3] << 8);
    const auto descriptor = getStringDescriptor(handle, index, language);
    if (!descriptor) {
        return std::nullopt;
    }
    return decodeUtf16le(descriptor->data() + 2, descriptor->size() - 2);
}

}  // namespace korvel::usbhid
