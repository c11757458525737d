// The port name of a USB device: the name of its directory under sysfs, formed from the
// bus number and the chain of hub ports ("1-1.4"). Unlike the device address it stays the
// same when a board is plugged into the same port again.
#pragma once

#include <optional>
#include <string>

namespace korvel::usbhid {

constexpr const char* kSysfsUsbDevices = "/sys/bus/usb/devices";

// The entry of `sysfsRoot` for the device at `bus`/`address`: a name "<bus>-..." whose
// devnum file holds the address. None when the directory cannot be read or nothing matches.
std::optional<std::string> findPortName(const std::string& sysfsRoot, int bus, int address);

}  // namespace korvel::usbhid
