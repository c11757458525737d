/*
 * Flattens a configuration descriptor into interface settings, then picks the interrupt endpoints
 * of one setting. Parsing stores the device's values as sent; transfer type and packet size are
 * judged only in the choice. Neither step keeps state between calls.
 */
#include "link/backend/interface_choice.h"

namespace korvel::usbhid {

namespace {

constexpr uint8_t kInterfaceType = 4;
constexpr uint8_t kEndpointType = 5;
constexpr size_t kInterfaceSize = 9;
constexpr size_t kEndpointSize = 7;
constexpr uint8_t kInterrupt = 3;

uint16_t little16(const uint8_t* bytes) {
    // Low byte first whatever the host's order: 0x40, 0x00 gives 64.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

}  // namespace

std::vector<InterfaceSetting> parseConfiguration(const uint8_t* bytes, size_t length) {
    std::vector<InterfaceSetting> settings;
    if (bytes == nullptr) {
        return settings;
    }
    size_t at = 0;
    // Guards back(), which is undefined on an empty vector; endpoints ahead of the first setting
    // are dropped.
    bool inInterface = false;
    while (at + 2 <= length) {
        const size_t size = bytes[at];
        const uint8_t type = bytes[at + 1];
        // Size 0 would never advance the walk. `at` stays within `length`, so the subtraction
        // cannot wrap.
        if (size < 2 || size > length - at) {
            break;
        }
        const uint8_t* d = bytes + at;
        if (type == kInterfaceType && size >= kInterfaceSize) {
            InterfaceSetting setting;
            setting.number = d[2];
            setting.alternate = d[3];
            setting.interfaceClass = d[5];
            settings.push_back(setting);
            inInterface = true;
        } else if (type == kEndpointType && size >= kEndpointSize && inInterface) {
            settings.back().endpoints.push_back({d[2], d[3], little16(d + 4)});
        }
        at += size;
    }
    return settings;
}

std::optional<EndpointChoice> chooseEndpoints(const InterfaceSetting& setting) {
    EndpointChoice choice;
    for (const EndpointInfo& ep : setting.endpoints) {
        if ((ep.attributes & 3) != kInterrupt) {
            continue;
        }
        const bool in = (ep.address & 0x80) != 0;
        // Zero means not yet chosen; an IN address has bit 7 set, so it is never zero.
        if (in && choice.in == 0) {
            choice.in = ep.address;
            // Bits 0-10 carry the size: 0x1040 gives 64.
            choice.inPacketSize = ep.maxPacketSize & 0x7FF;
        } else if (!in && choice.out == 0) {
            choice.out = ep.address;
        }
    }
    if (choice.in == 0 || choice.inPacketSize == 0) {
        return std::nullopt;
    }
    return choice;
}

}  // namespace korvel::usbhid
