// The USB descriptors of the board's HID interface as FunctionFS takes them: one
// interface with a HID descriptor, an interrupt IN and an interrupt OUT endpoint of 64
// bytes, optionally an alternate setting 1 without endpoints; or the shape of a broken
// device with the board's ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::gadget {

constexpr size_t kReportSize = 64;

// Vendor-defined usage page, one input and one output report of 64 bytes, no report ids.
const std::vector<uint8_t>& reportDescriptor();

// The 9-byte HID class descriptor.
std::vector<uint8_t> hidDescriptor();

enum class Shape {
    Hid,     // the board's own
    Vendor,  // the interface is vendor-specific, not HID
    Bulk,    // HID, but its endpoints are bulk ones
    Two,     // a HID interface without endpoints first, then the board's own
};
// "hid", "vendor", "bulk", "two"; none for anything else.
std::optional<Shape> shapeNamed(const std::string& name);

// The FunctionFS descriptor blob (v2, full and high speed) and string blob.
std::vector<uint8_t> functionDescriptors(bool withAltSetting, Shape shape = Shape::Hid);
std::vector<uint8_t> functionStrings();

}  // namespace korvel::gadget
