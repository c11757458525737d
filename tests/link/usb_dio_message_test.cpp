// The board message: its check byte, verification and little-endian fields, and the CRCs.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "link/result_code.h"
#include "link/usb_dio_message.h"

namespace korvel {
namespace {

// Pins the 64-byte board message to fixed values: byte 0 holds the preamble and byte 63 the low
// byte of the CRC over bytes 0 to 62. The message tests write bytes by index, which leaves the
// check byte stale until seal() rewrites it, and then ask verify() for the result. The CRC
// functions are first tested on their own.
const uint8_t kDigits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The CRC tables are built by the compiler (static_asserts beside them), so there is no
// first use for two threads to race on.
TEST(Crc16, CheckValues) {
    EXPECT_EQ(crc16Xmodem(kDigits, sizeof kDigits), 0x31C3);
    EXPECT_EQ(crc16Arc(kDigits, sizeof kDigits), 0xBB3D);
    EXPECT_EQ(crc16Xmodem(kDigits, 0), 0);
    EXPECT_EQ(crc16Arc(kDigits, 0), 0);
    const uint8_t a = 'A';
    EXPECT_EQ(crc16Xmodem(&a, 1), 0x58E5);
    EXPECT_EQ(crc16Arc(&a, 1), 0x30C0);
}

TEST(UsbDioMessage, ClearedMessageSealsToF3) {
    UsbDioMessage m;
    m[5] = 9;
    m.clear();
    m.seal();
    EXPECT_EQ(m[0], kPreamble);
    for (size_t i = 1; i < 63; ++i) {
        EXPECT_EQ(m[i], 0) << i;
    }
    EXPECT_EQ(m[63], 0xF3);
    EXPECT_EQ(m.verify(), NoError);
}

TEST(UsbDioMessage, VerifyFindsDamage) {
    UsbDioMessage m;
    m.seal();
    m[1] = 1;
    EXPECT_EQ(m.verify(), MessageCrcInvalid);
    m.seal();
    EXPECT_EQ(m[63], 0x2F);
    EXPECT_EQ(m.verify(), NoError);

    // The CRC covers byte 0 too, yet a wrong preamble must be reported as such, so verify() has to
    // test it before the check byte.
    for (uint8_t wrong : std::initializer_list<uint8_t>{0x00, 0xAB, 0x55, 0xFF}) {
        UsbDioMessage bad = m;
        bad[0] = wrong;
        EXPECT_EQ(bad.verify(), MessagePreambleMissing) << int(wrong);
    }
    UsbDioMessage both = m;
    both[0] = 0;
    both[63] ^= 1;
    EXPECT_EQ(both.verify(), MessagePreambleMissing);

    m[63] ^= 0x80;
    EXPECT_EQ(m.verify(), MessageCrcInvalid);
}

TEST(UsbDioMessage, SealRestoresThePreamble) {
    UsbDioMessage m;
    m[0] = 0;
    m[62] = 0x77;
    m.seal();
    EXPECT_EQ(m[0], kPreamble);
    // Byte 63 has room for only the low half of the 16-bit CRC, while computeCheck() returns the
    // whole value.
    EXPECT_EQ(m[63], static_cast<uint8_t>(crc16Xmodem(m.data(), 63)));
    EXPECT_EQ(m.computeCheck(), crc16Xmodem(m.data(), 63));
}

TEST(UsbDioMessage, FieldsAreLittleEndian) {
    UsbDioMessage m;
    m.put16(5, 0x1234);
    m.put32(40, 0xA1B2C3D4u);
    m.put16(61, 0xBEEF);
    EXPECT_EQ(m[5], 0x34);
    EXPECT_EQ(m[6], 0x12);
    const uint8_t expected32[] = {0xD4, 0xC3, 0xB2, 0xA1};
    EXPECT_EQ(std::memcmp(m.data() + 40, expected32, 4), 0);
    EXPECT_EQ(m.get16(5), 0x1234);
    EXPECT_EQ(m.get32(40), 0xA1B2C3D4u);
    EXPECT_EQ(m.get16(61), 0xBEEF);
    EXPECT_EQ(m.get16(41), 0xB2C3);
    // The status byte is read as signed: 0xF8 is 248, and 248 - 256 = -8.
    m[2] = 0xF8;
    EXPECT_EQ(m.status(), -8);
    m[1] = 6;
    EXPECT_EQ(m.command(), 6);
}

}  // namespace
}  // namespace korvel
