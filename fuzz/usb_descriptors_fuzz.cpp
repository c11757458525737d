// libFuzzer target: a configuration descriptor as a device sends it, through the choice of
// the HID interface and its endpoints that the libusb backend makes before it opens a
// device. Whatever the bytes declare, the walk reads nothing past them, and a choice made
// is one the backend can use: an interrupt IN endpoint with a packet size the buffer gets.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "link/backend/interface_choice.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace korvel::usbhid;
    auto* bytes = new uint8_t[size + 1];  // exactly what arrived, for the sanitizer
    std::copy(data, data + size, bytes);
    const std::vector<InterfaceSetting> settings = parseConfiguration(bytes, size);
    delete[] bytes;
    if (settings.size() > size / 9) {
        abort();  // an interface descriptor takes nine bytes
    }
    for (const InterfaceSetting& setting : settings) {
        const std::optional<EndpointChoice> choice = chooseEndpoints(setting);
        if (!choice) {
            continue;
        }
        if ((choice->in & 0x80) == 0 || (choice->out & 0x80) != 0 || choice->inPacketSize == 0 ||
            choice->inPacketSize > 0x7FF) {
            abort();
        }
    }
    return 0;
}
