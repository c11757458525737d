/*
 * Shuts down the HID library by forwarding to its exit call.
 */
#include "device/usb_exit.h"

#include "link/hid_access.h"

namespace korvel {

void exitUsb() {
    usbhid::hid_exit();
}

}  // namespace korvel
