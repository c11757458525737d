// String descriptors read asynchronously through the layer's event thread.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvel::usbhid {

// String descriptor `index` in the device's first language, decoded from UTF-16LE. None
// for index 0 or when it cannot be read. Needs a live ContextUse.
std::optional<std::wstring> readStringDescriptor(libusb_device_handle* handle, uint8_t index);

// UTF-16LE code units (surrogate pairs joined) as wide characters.
std::wstring decodeUtf16le(const unsigned char* bytes, size_t length);

}  // namespace korvel::usbhid
