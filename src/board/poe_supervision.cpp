// The PoE port element of a PoE event and the fault mask of the board's ports.
#include "board/trigger_board.h"

namespace korvel {
namespace {

// The word is shifted as unsigned, so one with bit 31 set reads like any other; 0x80 with n = 7
// gives 1.
int bit(int32_t word, int n) {
    return (static_cast<uint32_t>(word) >> n) & 1u;
}

constexpr int kFaultBit = 7;

}  // namespace

std::unique_ptr<TiXmlElement> CTriggerBoard::buildPortElement(int32_t port, int32_t statusWord) {
    auto element = std::make_unique<TiXmlElement>("Port");
    element->SetAttribute("Number", port);
    element->SetAttribute("Present", bit(statusWord, 5));
    element->SetAttribute("Powered", bit(statusWord, 6));
    element->SetAttribute("Fault", bit(statusWord, kFaultBit));
    // The lowest three bits form one number from 0 to 7: a word of 0x84 gives 4 here and a fault
    // of 1.
    element->SetAttribute("Class", static_cast<int>(static_cast<uint32_t>(statusWord) & 7u));
    element->SetAttribute("OverPower", bit(statusWord, 9));
    element->SetAttribute("OverCurrent", bit(statusWord, 8));
    element->SetAttribute("UnderVoltage", bit(statusWord, 10));
    element->SetAttribute("Reset", bit(statusWord, 4));
    return element;
}

void CTriggerBoard::updatePoeFault(int32_t port, int32_t statusWord) {
    // The remainder keeps the shift below 32; ports 1 and 33 both use bit 1.
    const uint32_t mask = 1u << (static_cast<uint32_t>(port) % 32u);
    // Load and store are separate steps, so updates must stay on one thread.
    const uint32_t old = poeFaultMask_.load();
    uint32_t updated = old & ~mask;
    if (bit(statusWord, kFaultBit) != 0) {
        updated |= mask;
    }
    poeFaultMask_.store(updated);
    // A further fault, such as 0x2 becoming 0xA, makes nothing due.
    if ((updated != 0) != (old != 0)) {
        statusDue_.store(1);
    }
}

}  // namespace korvel
