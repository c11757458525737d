/*
 * Seals and verifies 64-byte board messages, reads and writes their fields, and computes the
 * link's two CRCs. seal and verify both take the check from computeCheck, so they agree on which
 * bytes it covers. Fields are filled in first and seal comes last, since a later change leaves the
 * check byte stale. The static_asserts run the same CRC loops as the public functions.
 */
#include "link/usb_dio_message.h"

#include <boost/endian/conversion.hpp>

#include "link/result_code.h"

namespace korvel {

namespace {

constexpr size_t kCheckByte = kMessageSize - 1;

using CrcTable = std::array<uint16_t, 256>;

constexpr CrcTable makeXmodemTable() {
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // The bit about to leave at the top decides whether the polynomial is folded in. For i
            // = 1, seven shifts take 0x0100 to 0x8000 and the eighth leaves 0x1021.
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                      : static_cast<uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr CrcTable makeArcTable() {
    CrcTable table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            // 0xA001 is 0x8005 with its bits mirrored, to match the right shift.
            crc = (crc & 1) != 0 ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                                 : static_cast<uint16_t>(crc >> 1);
        }
        table[i] = crc;
    }
    return table;
}

// Built by the compiler: every board shares them and no thread ever initialises them.
constexpr CrcTable kXmodemTable = makeXmodemTable();
constexpr CrcTable kArcTable = makeArcTable();

// A template, so that the static_asserts can pass char literals where messages pass uint8_t: a
// constant expression allows no pointer cast between them.
template <typename Byte>
constexpr uint16_t xmodem(const Byte* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = static_cast<uint8_t>(data[i]);
        crc = static_cast<uint16_t>((crc << 8) ^ kXmodemTable[((crc >> 8) ^ b) & 0xFF]);
    }
    return crc;
}

template <typename Byte>
constexpr uint16_t arc(const Byte* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = static_cast<uint8_t>(data[i]);
        crc = static_cast<uint16_t>((crc >> 8) ^ kArcTable[(crc ^ b) & 0xFF]);
    }
    return crc;
}

static_assert(xmodem("123456789", 9) == 0x31C3, "CRC-16/XMODEM check value");
static_assert(arc("123456789", 9) == 0xBB3D, "CRC-16/ARC check value");
static_assert(kArcTable[1] == 0xC0C1 && kArcTable[255] == 0x4040, "CRC-16/ARC table");

}  // namespace

void UsbDioMessage::clear() {
    bytes.fill(0);
    bytes[0] = kPreamble;
}

uint16_t UsbDioMessage::computeCheck() const {
    return crc16Xmodem(bytes.data(), kCheckByte);
}

// The preamble goes in before the check is computed because the CRC covers it.
void UsbDioMessage::seal() {
    bytes[0] = kPreamble;
    bytes[kCheckByte] = static_cast<uint8_t>(computeCheck());
}

// The preamble is tested first, so a message wrong in both places gives MessagePreambleMissing.
int32_t UsbDioMessage::verify() const {
    if (bytes[0] != kPreamble) {
        return MessagePreambleMissing;
    }
    if (bytes[kCheckByte] != static_cast<uint8_t>(computeCheck())) {
        return MessageCrcInvalid;
    }
    return NoError;
}

uint16_t UsbDioMessage::get16(size_t at) const {
    return boost::endian::load_little_u16(bytes.data() + at);
}

uint32_t UsbDioMessage::get32(size_t at) const {
    return boost::endian::load_little_u32(bytes.data() + at);
}

void UsbDioMessage::put16(size_t at, uint16_t value) {
    boost::endian::store_little_u16(bytes.data() + at, value);
}

// Low byte first on any host and at any alignment: 0x12345678 is stored as 78 56 34 12.
void UsbDioMessage::put32(size_t at, uint32_t value) {
    boost::endian::store_little_u32(bytes.data() + at, value);
}

uint16_t crc16Xmodem(const uint8_t* data, size_t length) {
    return xmodem(data, length);
}

uint16_t crc16Arc(const uint8_t* data, size_t length) {
    return arc(data, length);
}

}  // namespace korvel
