/*
 * Builds the descriptor and string blobs that serveFunction writes to ep0, in that order, and the
 * HID and report descriptors that handleSetup sends when the host asks for them.
 * functionDescriptors calls appendSpeed once for full and once for high speed, and appendSpeed
 * lays out each set with the small append helpers, varied by Shape. Multi-byte fields go out
 * little-endian, and both blobs get their total length written in once their size is known.
 */
#include "gadget/hid_descriptors.h"

#include <endian.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>

#include <cstring>

namespace korvel::gadget {
namespace {

constexpr uint8_t kHidClassDescriptor = 0x21;
constexpr uint8_t kHidReportDescriptor = 0x22;

// Copies memory as it stands, so callers convert multi-byte fields to little-endian first.
void append(std::vector<uint8_t>& out, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

void appendLe32(std::vector<uint8_t>& out, uint32_t value) {
    const uint32_t le = htole32(value);
    append(out, &le, sizeof le);
}

void appendInterface(std::vector<uint8_t>& out, uint8_t alt, uint8_t endpoints, uint8_t number = 0,
                     uint8_t interfaceClass = USB_CLASS_HID) {
    usb_interface_descriptor d{};
    d.bLength = USB_DT_INTERFACE_SIZE;
    d.bDescriptorType = USB_DT_INTERFACE;
    d.bInterfaceNumber = number;
    d.bAlternateSetting = alt;
    d.bNumEndpoints = endpoints;
    d.bInterfaceClass = interfaceClass;
    // Index 1 refers to the single string that functionStrings supplies.
    d.iInterface = 1;
    append(out, &d, USB_DT_INTERFACE_SIZE);
}

void appendEndpoint(std::vector<uint8_t>& out, uint8_t address, bool fast, bool bulk = false) {
    // This struct has just the 7 bytes of USB_DT_ENDPOINT_SIZE; the plain usb_endpoint_descriptor
    // carries two more for audio.
    usb_endpoint_descriptor_no_audio d{};
    d.bLength = USB_DT_ENDPOINT_SIZE;
    d.bDescriptorType = USB_DT_ENDPOINT;
    d.bEndpointAddress = address;
    d.bmAttributes = bulk ? USB_ENDPOINT_XFER_BULK : USB_ENDPOINT_XFER_INT;
    // A bulk endpoint at high speed takes packets of 512 bytes, no fewer.
    d.wMaxPacketSize = htole16(bulk && fast ? 512 : kReportSize);
    // An interval of 1 asks for a poll every 1 ms frame at full speed and every 125 us microframe
    // at high speed.
    d.bInterval = bulk ? 0 : 1;
    append(out, &d, USB_DT_ENDPOINT_SIZE);
}

// One speed's descriptors; returns how many it added.
uint32_t appendSpeed(std::vector<uint8_t>& out, bool withAltSetting, Shape shape, bool fast) {
    // Must go up with each descriptor appended, since FunctionFS parses as many as the blob's
    // header announces: 4 for Hid, 3 for Vendor, 5 for Two, and one more with the alternate
    // setting.
    uint32_t count = 0;
    uint8_t number = 0;
    // Two puts an empty interface 0 first, which moves the one with endpoints to number 1.
    if (shape == Shape::Two) {
        appendInterface(out, 0, 0, number++);
        ++count;
    }
    appendInterface(out, 0, 2, number, shape == Shape::Vendor ? 0xFF : USB_CLASS_HID);
    ++count;
    if (shape != Shape::Vendor) {  // FunctionFS takes a HID descriptor in a HID interface only
        const std::vector<uint8_t> hid = hidDescriptor();
        out.insert(out.end(), hid.begin(), hid.end());
        ++count;
    }
    // IN has to stay ahead of OUT: FunctionFS names its endpoint files in this order, and
    // serveFunction opens ep1 for IN and ep2 for OUT.
    appendEndpoint(out, 1 | USB_DIR_IN, fast, shape == Shape::Bulk);
    appendEndpoint(out, 2 | USB_DIR_OUT, fast, shape == Shape::Bulk);
    count += 2;
    // Reuses the number of the interface above, which makes it setting 1 of that interface. It
    // comes after the endpoints because an endpoint belongs to the interface descriptor before it.
    if (withAltSetting) {
        appendInterface(out, 1, 0, number);
        ++count;
    }
    return count;
}

}  // namespace

const std::vector<uint8_t>& reportDescriptor() {
    // Logical maximum takes two data bytes because the value is signed: a lone 0xFF would mean -1.
    static const std::vector<uint8_t> descriptor = {
        0x06, 0x00, 0xFF,  // usage page: vendor defined
        0x09, 0x01,        // usage 1
        0xA1, 0x01,        // collection: application
        0x15, 0x00,        // logical minimum 0
        0x26, 0xFF, 0x00,  // logical maximum 255
        0x75, 0x08,        // report size 8 bits
        0x95, 0x40,        // report count 64
        0x09, 0x01,        // usage 1
        0x81, 0x02,        // input: data, variable, absolute
        0x95, 0x40,        // report count 64
        0x09, 0x01,        // usage 1
        0x91, 0x02,        // output: data, variable, absolute
        0xC0,              // end collection
    };
    return descriptor;
}

std::vector<uint8_t> hidDescriptor() {
    // Taken from the real descriptor, so the announced length matches what handleSetup sends: 27
    // bytes now, stored as 0x1B, 0x00.
    const uint16_t length = static_cast<uint16_t>(reportDescriptor().size());
    return {9,
            kHidClassDescriptor,
            0x11,
            0x01,  // HID 1.11
            0,
            1,  // no country, one class descriptor
            kHidReportDescriptor,
            static_cast<uint8_t>(length & 0xFF),
            static_cast<uint8_t>(length >> 8)};
}

// The match is exact and case-sensitive. The option parser rejects a name that gives none here,
// and startServer dereferences the result, so a new Shape needs its name added.
std::optional<Shape> shapeNamed(const std::string& name) {
    if (name == "hid") {
        return Shape::Hid;
    }
    if (name == "vendor") {
        return Shape::Vendor;
    }
    if (name == "bulk") {
        return Shape::Bulk;
    }
    if (name == "two") {
        return Shape::Two;
    }
    return std::nullopt;
}

std::vector<uint8_t> functionDescriptors(bool withAltSetting, Shape shape) {
    std::vector<uint8_t> full;
    std::vector<uint8_t> high;
    const uint32_t fullCount = appendSpeed(full, withAltSetting, shape, false);
    const uint32_t highCount = appendSpeed(high, withAltSetting, shape, true);
    std::vector<uint8_t> out;
    appendLe32(out, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
    appendLe32(out, 0);  // length, patched below
    appendLe32(out, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
    // Both counts come before either set of descriptors, which is why the sets are built in their
    // own vectors first.
    appendLe32(out, fullCount);
    appendLe32(out, highCount);
    out.insert(out.end(), full.begin(), full.end());
    out.insert(out.end(), high.begin(), high.end());
    // The length covers the whole blob, header included: for a plain Hid shape 20 + 2 * 32 = 84
    // bytes. It sits at offset 4, just after the magic.
    const uint32_t length = htole32(static_cast<uint32_t>(out.size()));
    std::memcpy(out.data() + 4, &length, sizeof length);
    return out;
}

std::vector<uint8_t> functionStrings() {
    static const char kInterfaceName[] = "Korvel board HID";
    std::vector<uint8_t> out;
    appendLe32(out, FUNCTIONFS_STRINGS_MAGIC);
    appendLe32(out, 0);  // length, patched below
    appendLe32(out, 1);  // strings per language
    appendLe32(out, 1);  // languages
    const uint16_t english = htole16(0x0409);
    append(out, &english, sizeof english);
    // sizeof counts the terminating NUL, which the format needs to end each string; the blob is 16
    // + 2 + 17 = 35 bytes.
    append(out, kInterfaceName, sizeof kInterfaceName);
    const uint32_t length = htole32(static_cast<uint32_t>(out.size()));
    std::memcpy(out.data() + 4, &length, sizeof length);
    return out;
}

}  // namespace korvel::gadget
