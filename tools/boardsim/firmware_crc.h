// The board's own CRCs, computed bit by bit as the firmware does: the plug-in uses tables,
// so a slip in either one shows up as a mismatch on the link.
#pragma once

#include <cstddef>
#include <cstdint>

namespace boardsim {

// Polynomial 0x1021, initial 0, MSB first, no final XOR. The check byte of a message is
// its low 8 bits over bytes 0..62.
uint16_t firmwareCrcXmodem(const uint8_t* data, size_t length);

// Reflected polynomial 0x8005, initial 0, no final XOR. Guards the configuration block.
uint16_t firmwareCrcArc(const uint8_t* data, size_t length);

}  // namespace boardsim
