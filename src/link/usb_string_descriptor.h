// USB string descriptors as they arrive from a device: byte 0 the descriptor's length,
// byte 1 its type (3), then UTF-16LE code units. A device's descriptors are outside input:
// nothing here reads past what arrived, whatever the length byte says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel {

constexpr uint8_t kStringDescriptorType = 3;

// The text of a string descriptor of which `arrived` bytes came. None when fewer than 2
// bytes came, the type is not 3, or the length byte is below 2 or odd; a length byte
// above what arrived is decoded only as far as it arrived.
std::optional<std::wstring> decodeStringDescriptor(const uint8_t* bytes, size_t arrived);

// The first language of string descriptor 0 (the language list), or none when the
// descriptor is malformed as above or lists no language.
std::optional<uint16_t> firstStringLanguage(const uint8_t* bytes, size_t arrived);

// UTF-16LE code units as wide characters, surrogate pairs joined; an odd last byte is
// ignored.
std::wstring decodeUtf16le(const uint8_t* bytes, size_t length);

}  // namespace korvel
