// The 64-byte board message with its preamble and check byte, and the CRCs of the link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel {

constexpr size_t kMessageSize = 64;
constexpr uint8_t kPreamble = 0xAA;

// Byte 0 preamble, 1 command, 2 status (signed, in replies), 3..62 data, 63 check byte:
// the low 8 bits of CRC-16/XMODEM over bytes 0..62. A plain value, copied freely.
struct UsbDioMessage {
    std::array<uint8_t, kMessageSize> bytes;

    UsbDioMessage() { clear(); }

    // All bytes 0, then the preamble.
    void clear();
    // CRC-16/XMODEM of bytes 0..62.
    uint16_t computeCheck() const;
    // Preamble and check byte.
    void seal();
    // 0, or -3 without preamble, or -6 with a wrong check byte.
    int32_t verify() const;

    uint8_t& operator[](size_t i) { return bytes[i]; }
    uint8_t operator[](size_t i) const { return bytes[i]; }
    uint8_t* data() { return bytes.data(); }
    const uint8_t* data() const { return bytes.data(); }

    uint8_t command() const { return bytes[1]; }
    int8_t status() const { return static_cast<int8_t>(bytes[2]); }
    // Little-endian fields; `at` plus the width must stay within the 64 bytes.
    uint16_t get16(size_t at) const;
    uint32_t get32(size_t at) const;
    void put16(size_t at, uint16_t value);
    void put32(size_t at, uint32_t value);
};

// CRC-16/XMODEM: poly 0x1021, init 0, no reflection, no final XOR ("123456789" -> 0x31C3).
uint16_t crc16Xmodem(const uint8_t* data, size_t length);
// CRC-16/ARC: reflected poly 0x8005, init 0, no final XOR ("123456789" -> 0xBB3D).
// Both tables are built at compile time, so any thread may call these first.
uint16_t crc16Arc(const uint8_t* data, size_t length);

}  // namespace korvel
