/*
 * Both functions push the data one bit at a time through a 16-bit register that starts at 0, so
 * empty data gives 0; they differ in bit order and shift direction.
 */
#include "boardsim/firmware_crc.h"

namespace boardsim {

uint16_t firmwareCrcXmodem(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 7; bit >= 0; --bit) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool top = (crc & 0x8000) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            // Comparing the data bit with the one shifted out saves appending 16 zero bits. The
            // single byte 0x01 gives 0x1021: seven zero bits leave 0, then the last bit brings in
            // the polynomial.
            if (in != top) {
                crc ^= 0x1021;
            }
        }
    }
    return crc;
}

uint16_t firmwareCrcArc(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            const bool in = ((data[i] >> bit) & 1) != 0;
            const bool low = (crc & 1) != 0;
            crc = static_cast<uint16_t>(crc >> 1);
            if (in != low) {
                crc ^= 0xA001;
            }
        }
    }
    return crc;
}

}  // namespace boardsim
