// Settings of the libusb HID layer that only its tests change.
#pragma once

#include <string>

namespace korvel::usbhid {

// The directory enumeration searches for port names (kSysfsUsbDevices by default).
void setSysfsUsbRoot(const std::string& root);

// Whether writes are submitted by the event thread (the default: the writing thread then
// never allocates) or by the writing thread itself; for the benchmark that weighs the two.
void setWritesSubmittedByEventThread(bool byEventThread);

}  // namespace korvel::usbhid
