// Settings of the libusb HID layer that only its tests change.
#pragma once

#include <string>

namespace korvel::usbhid {

// The directory enumeration searches for port names (kSysfsUsbDevices by default).
void setSysfsUsbRoot(const std::string& root);

}  // namespace korvel::usbhid
