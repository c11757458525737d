/*
 * Turns raw string descriptors into wide text or a language id. Both descriptor functions go
 * through payloadSize, which rejects a malformed header and bounds the payload, before they touch
 * anything after the header. decodeUtf16le knows nothing of headers and relies on the length it is
 * given.
 */
#include "link/usb_string_descriptor.h"

#include <algorithm>

#include <boost/endian/conversion.hpp>

namespace korvel {

namespace {

constexpr size_t kHeaderSize = 2;

// The bytes after the header that both the length byte and the transfer vouch for.
std::optional<size_t> payloadSize(const uint8_t* bytes, size_t arrived) {
    if (bytes == nullptr || arrived < kHeaderSize || bytes[1] != kStringDescriptorType) {
        return std::nullopt;
    }
    const size_t declared = bytes[0];
    if (declared < kHeaderSize || declared % 2 != 0) {
        return std::nullopt;
    }
    // Both values are at least 2 here, so the subtraction cannot wrap. With 10 declared and 6
    // arrived, 4 bytes are left to decode.
    return std::min(declared, arrived) - kHeaderSize;
}

}  // namespace

std::optional<std::wstring> decodeStringDescriptor(const uint8_t* bytes, size_t arrived) {
    const std::optional<size_t> size = payloadSize(bytes, arrived);
    if (!size) {
        return std::nullopt;
    }
    return decodeUtf16le(bytes + kHeaderSize, *size);
}

std::optional<uint16_t> firstStringLanguage(const uint8_t* bytes, size_t arrived) {
    const std::optional<size_t> size = payloadSize(bytes, arrived);
    if (!size || *size < 2) {
        return std::nullopt;
    }
    return boost::endian::load_little_u16(bytes + kHeaderSize);
}

std::wstring decodeUtf16le(const uint8_t* bytes, size_t length) {
    std::wstring text;
    for (size_t i = 0; i + 1 < length; i += 2) {
        uint32_t unit = boost::endian::load_little_u16(bytes + i);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < length) {
            const uint32_t low = boost::endian::load_little_u16(bytes + i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its
                // partner is kept as a character of its own.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        text.push_back(static_cast<wchar_t>(unit));
    }
    return text;
}

}  // namespace korvel
