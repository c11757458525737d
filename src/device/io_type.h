// The 13 kinds of IO point a board carries, and the attribute word that says how a point
// of each kind behaves. Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

enum IoType : int32_t {
    IoInputs = 0,
    IoOutputs = 1,
    IoButtons = 2,
    IoPsAlarms = 3,
    IoRaidLeds = 4,
    IoWatchdog = 5,
    IoPoeEnable = 6,
    IoPoeReset = 7,
    IoPoeStatus = 8,
    IoPoeVoltage = 9,
    IoPoeCurrent = 10,
    IoPoeTemperature = 11,
    IoPoeMaxPower = 12,
};

// Number of IO types, and so of lists in every IO table.
constexpr int32_t kIoTypeCount = 13;

// A relay is stored with the outputs but made from this code ('A').
constexpr uint8_t RelayCode = 0x41;

// Bits of the attribute word; bits 0 to 7 hold the point code.
constexpr uint32_t AttrWord = 0x200;      // 16-bit value, else one bit
constexpr uint32_t AttrWritable = 0x400;  // set by the host, written to the board
constexpr uint32_t AttrSilent = 0x800;    // varies continuously, no change notices
constexpr uint32_t AttrOneShot = 0x1000;  // falls back to raw 1 once written

// "inputs" ... "poe_maxpower"; "Unknown IO Type" outside 0 to 12. Also the INI keys.
std::string ioTypeName(int32_t type);

// Attribute word of a point code; 0 for code 0 and every code outside 1 to 65.
uint32_t pointAttributes(int32_t code);

bool isWritableType(int32_t type);
bool isWordType(int32_t type);
bool reportsChanges(int32_t type);
bool isOneShotType(int32_t type);

// True only for the relay's attribute word 0x441.
bool isRelayAttribute(uint32_t attributes);

}  // namespace korvel
