/*
 * Reads a string descriptor from an open device in two control transfers, one for the language and
 * one for the text. Both block in runTransfer until the event thread completes them, so the caller
 * needs a live ContextUse and must not be on that thread. A failure at either step ends the read
 * with no value.
 */
#include "link/backend/usb_strings.h"

#include <memory>
#include <vector>

#include "link/backend/usb_context.h"
#include "link/usb_string_descriptor.h"

namespace korvel::usbhid {
namespace {

constexpr unsigned kControlTimeoutMs = 1000;
// A descriptor's length field is one byte, so 255 is the most it can state.
constexpr uint16_t kMaxDescriptor = 255;

struct TransferFree {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

// GET_DESCRIPTOR(STRING): the bytes that arrived, unchecked, or none.
std::optional<std::vector<uint8_t>> getStringDescriptor(libusb_device_handle* handle, uint8_t index,
                                                        uint16_t language) {
    std::unique_ptr<libusb_transfer, TransferFree> transfer(libusb_alloc_transfer(0));
    if (!transfer) {
        return std::nullopt;
    }
    // The setup packet and the data share one buffer: 8 + 255 = 263 bytes.
    std::vector<uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + kMaxDescriptor);
    // The descriptor type goes in the high byte and the index in the low one: string 2 is
    // requested as 0x0302.
    libusb_fill_control_setup(buffer.data(), LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                              static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), language,
                              kMaxDescriptor);
    // The callback and user data stay null because runTransfer fills them in.
    libusb_fill_control_transfer(transfer.get(), handle, buffer.data(), nullptr, nullptr,
                                 kControlTimeoutMs);
    if (runTransfer(transfer.get()) != LIBUSB_TRANSFER_COMPLETED || transfer->actual_length < 0 ||
        transfer->actual_length > kMaxDescriptor) {
        return std::nullopt;
    }
    // actual_length leaves out the setup packet, so the data starts after it.
    const auto data = buffer.begin() + LIBUSB_CONTROL_SETUP_SIZE;
    return std::vector<uint8_t>(data, data + transfer->actual_length);
}

}  // namespace

std::optional<std::wstring> readStringDescriptor(libusb_device_handle* handle, uint8_t index) {
    if (index == 0) {
        return std::nullopt;
    }
    // String 0 lists the languages; the first one is the device's own.
    const auto languages = getStringDescriptor(handle, 0, 0);
    if (!languages) {
        return std::nullopt;
    }
    const std::optional<uint16_t> language =
        firstStringLanguage(languages->data(), languages->size());
    if (!language) {
        return std::nullopt;
    }
    const auto descriptor = getStringDescriptor(handle, index, *language);
    if (!descriptor) {
        return std::nullopt;
    }
    return decodeStringDescriptor(descriptor->data(), descriptor->size());
}

}  // namespace korvel::usbhid
