// The attributes of a PoE "Port" element decoded from the port's status word, in the
// order they are written: one list for the TinyXML element and the event document.
#pragma once

#include <cstdint>

namespace korvel {

constexpr int kPoeFaultBit = 7;

inline int poeStatusBit(int32_t word, int n) {
    return static_cast<int>((static_cast<uint32_t>(word) >> n) & 1u);
}

// set (name, value) for each attribute, "Number" first.
template <typename Set>
void forEachPortField(int32_t port, int32_t statusWord, Set&& set) {
    set("Number", port);
    set("Present", poeStatusBit(statusWord, 5));
    set("Powered", poeStatusBit(statusWord, 6));
    set("Fault", poeStatusBit(statusWord, kPoeFaultBit));
    set("Class", static_cast<int>(static_cast<uint32_t>(statusWord) & 7u));
    set("OverPower", poeStatusBit(statusWord, 9));
    set("OverCurrent", poeStatusBit(statusWord, 8));
    set("UnderVoltage", poeStatusBit(statusWord, 10));
    set("Reset", poeStatusBit(statusWord, 4));
}

}  // namespace korvel
