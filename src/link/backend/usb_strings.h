// String descriptors read asynchronously through the layer's event thread.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::usbhid {

// String descriptor `index` in the device's first language, decoded from UTF-16LE. None
// for index 0, when it cannot be read, or when the device sends a malformed descriptor.
// Needs a live ContextUse.
std::optional<std::wstring> readStringDescriptor(libusb_device_handle* handle, uint8_t index);

}  // namespace korvel::usbhid
