// The PoE port element of a PoE event and the fault mask of the board's ports.
#include "board/poe_port_fields.h"
#include "board/trigger_board.h"

namespace korvel {

std::unique_ptr<TiXmlElement> CTriggerBoard::buildPortElement(int32_t port, int32_t statusWord) {
    auto element = std::make_unique<TiXmlElement>("Port");
    forEachPortField(port, statusWord, [&element](const char* name, int value) {
        element->SetAttribute(name, value);
    });
    return element;
}

void CTriggerBoard::updatePoeFault(int32_t port, int32_t statusWord) {
    const uint32_t mask = 1u << (static_cast<uint32_t>(port) % 32u);
    const uint32_t old = poeFaultMask_.load();
    uint32_t updated = old & ~mask;
    if (poeStatusBit(statusWord, kPoeFaultBit) != 0) {
        updated |= mask;
    }
    poeFaultMask_.store(updated);
    if ((updated != 0) != (old != 0)) {
        statusDue_.store(1);
    }
}

}  // namespace korvel
