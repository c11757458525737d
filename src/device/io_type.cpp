/*
 * Looks up a point code in one attribute table and answers questions about a type by testing bits
 * of the word found. Type numbers double as point codes, so a type's behaviour is decided by its
 * table entry alone.
 */
#include "device/io_type.h"

namespace korvel {

namespace {

// The position is the type number, so the order must follow IoType.
const char* const kTypeNames[kIoTypeCount] = {
    "inputs",      "outputs",         "buttons",      "psalarms",   "raidleds",
    "watchdog",    "poe_enable",      "poe_reset",    "poe_status", "poe_voltage",
    "poe_current", "poe_temperature", "poe_maxpower",
};

// Indexed by code - 1 for codes 1 to 65; 13 to 64 carry nothing.
constexpr int16_t kAttributes[65] = {
    0x401, 0x002, 0x003, 0x404, 0x605, 0x406, 0x1407, 0x208, 0xA09, 0xA0A, 0xA0B, 0x60C, 0,
    0,     0,     0,     0,     0,     0,     0,      0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,      0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,      0,     0,     0,     0,     0,     0,
    0,     0,     0,     0,     0,     0,     0,      0,     0,     0,     0,     0,     0x441,
};

}  // namespace

std::string ioTypeName(int32_t type) {
    if (type < 0 || type >= kIoTypeCount) {
        return "Unknown IO Type";
    }
    return kTypeNames[type];
}

uint32_t pointAttributes(int32_t code) {
    if (code < 1 || code > 65) {
        return 0;
    }
    // Code 5 gives 0x605: a writable word, with the code in the low byte. Code 0, the inputs, has
    // no entry and so counts as a read-only bit.
    return static_cast<uint16_t>(kAttributes[code - 1]);
}

bool isWritableType(int32_t type) {
    return (pointAttributes(type) & AttrWritable) != 0;
}
bool isWordType(int32_t type) {
    return (pointAttributes(type) & AttrWord) != 0;
}
bool reportsChanges(int32_t type) {
    return (pointAttributes(type) & AttrSilent) == 0;
}
bool isOneShotType(int32_t type) {
    return (pointAttributes(type) & AttrOneShot) != 0;
}
bool isRelayAttribute(uint32_t attributes) {
    // The whole word is compared because a plain output, 0x401, differs only in its code byte.
    return attributes == 0x441;
}

}  // namespace korvel
