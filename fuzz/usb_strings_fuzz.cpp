// libFuzzer target: the string descriptors a device hands over, then what the plug-in
// does with the text. Input: byte 0 splits the rest into the language list (descriptor 0)
// and one string descriptor; the decoded text is narrowed to bytes as the HID layer's
// users read it (low 8 bits of each character) and becomes both the USB serial and the
// product string of a simulated board with no name of its own, which is then enumerated
// (the serial keys a section of the board INI file) and opened (the product names it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "boardsim/board_model.h"
#include "device/board_enumeration.h"
#include "device/board_ini.h"
#include "device/ini_file.h"
#include "device/remembered_sections.h"
#include "device/usb_dio_device.h"
#include "link/usb_string_descriptor.h"
#include "scratch_dir.h"
#include "simbus/sim_bus.h"

namespace {

std::string g_path;

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = korvel::fuzz::makeScratchDir() + "/usbdio.ini";
    korvel::setBoardIniPath(g_path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t split = std::min<size_t>(data[0], size - 1);
    // Exact copies, so that a read past what arrived is seen by the sanitizer.
    const std::string languages(reinterpret_cast<const char*>(data + 1), split);
    const std::string descriptor(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);
    auto* list = new uint8_t[languages.size() + 1];
    std::copy(languages.begin(), languages.end(), list);
    const std::optional<uint16_t> language = korvel::firstStringLanguage(list, languages.size());
    delete[] list;
    auto* bytes = new uint8_t[descriptor.size() + 1];
    std::copy(descriptor.begin(), descriptor.end(), bytes);
    const std::optional<std::wstring> text =
        korvel::decodeStringDescriptor(bytes, descriptor.size());
    delete[] bytes;
    if (language && languages.size() < 4) {
        abort();  // a language from fewer than two bytes after the header
    }
    if (!text) {
        return 0;
    }
    if (text->size() * 2 + 2 > std::max<size_t>(descriptor.size(), 2)) {
        abort();  // more characters than the bytes that arrived can carry
    }
    const std::string usbText = narrow(*text);
    if (usbText.empty()) {
        return 0;
    }

    std::remove(g_path.c_str());
    korvel::forgetRememberedSections();
    auto board = boardsim::BoardModel::extended();
    board->setUsbSerial(usbText);
    board->setProductString(usbText);
    board->setName("");
    simbus::SimBus& bus = simbus::SimBus::instance();
    bus.attach("9-9", board);
    std::vector<std::string> serials;
    korvel::enumerateBoards(serials);
    if (serials.size() > 1 || (serials.size() == 1 && serials[0] != usbText)) {
        abort();  // one board, under the serial it gave
    }
    korvel::IniFile ini(g_path);
    if (!ini.unreadable() && korvel::findIniIndex(ini, usbText) > 0) {
        abort();  // the first board's section is device0, if it got one at all
    }
    {
        korvel::UsbDioDevice device;
        if (device.openDevice(usbText) == 0) {
            if (device.getName().size() > 64) {
                abort();  // the product string is cut to 64 characters
            }
        }
        device.closeDevice();
    }
    bus.clear();
    return 0;
}
