// Which interface and endpoints of a device the HID layer uses, decided from its
// descriptors alone, so that whatever a device declares can be tried without one. The
// descriptors are outside input: a device may declare anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::usbhid {

constexpr uint8_t kHidClass = 3;

struct EndpointInfo {
    uint8_t address = 0;     // bit 7: IN
    uint8_t attributes = 0;  // bits 0-1: transfer type, 3 = interrupt
    uint16_t maxPacketSize = 0;
};

struct InterfaceSetting {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0;
    std::vector<EndpointInfo> endpoints;
};

struct EndpointChoice {
    uint8_t in = 0;
    uint8_t out = 0;  // 0: output reports go as SET_REPORT on the control pipe
    size_t inPacketSize = 0;
};

// The interface settings of a configuration descriptor as a device sends it (9-byte
// header, then interface, endpoint and other descriptors, each led by its length and
// type), each with the endpoint descriptors that follow it. The walk stops at a descriptor
// whose length byte is below 2 or runs past the end, and never reads past `length`.
std::vector<InterfaceSetting> parseConfiguration(const uint8_t* bytes, size_t length);

// The first interrupt IN endpoint, with its packet size, and the first interrupt OUT one;
// none when there is no interrupt IN endpoint with a nonzero packet size.
std::optional<EndpointChoice> chooseEndpoints(const InterfaceSetting& setting);

}  // namespace korvel::usbhid
