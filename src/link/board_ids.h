// The board id list: the USB ids of the three board models, in the order they are tried.
// The product ids are a build-time setting (KORVEL_PID_* in CMakeLists.txt).
#pragma once

#include <array>
#include <cstdint>

namespace korvel {

// A USB id: vendor id in the upper 16 bits, product id in the lower 16.
constexpr uint32_t usbId(uint16_t vendor, uint16_t product) {
    return (static_cast<uint32_t>(vendor) << 16) | product;
}
constexpr uint16_t usbVendor(uint32_t id) {
    return static_cast<uint16_t>(id >> 16);
}
constexpr uint16_t usbProduct(uint32_t id) {
    return static_cast<uint16_t>(id & 0xFFFF);
}

constexpr uint16_t kBoardVendorId = KORVEL_VENDOR_ID;
constexpr uint16_t kBasicBoardProductId = KORVEL_PID_BASIC;
constexpr uint16_t kExtendedBoardProductId = KORVEL_PID_EXTENDED;
constexpr uint16_t kPoeBoardProductId = KORVEL_PID_POE;

constexpr std::array<uint32_t, 3> kBoardIds = {
    usbId(kBoardVendorId, kBasicBoardProductId),
    usbId(kBoardVendorId, kExtendedBoardProductId),
    usbId(kBoardVendorId, kPoeBoardProductId),
};

}  // namespace korvel
