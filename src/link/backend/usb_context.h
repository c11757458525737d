// The process-wide libusb context of the HID layer and its event thread.
//
// One thread handles every libusb event of the context while anything needs it (an open
// device, an enumeration, a string read, a watch for arrivals); all transfers are
// asynchronous and complete on that thread, as do hotplug callbacks. This avoids several
// threads handling events or running libusb's synchronous transfers on one context,
// which libusb 1.0.26 does not survive reliably.
#pragma once

#include <libusb.h>

namespace korvel::usbhid {

// A claim on the context: while one exists the context is initialised and its event
// thread runs. The first claim starts the thread, the last one stops and joins it. A
// claim whose thread cannot start (or whose libusb cannot be initialised) is empty, is not
// counted, and is logged; it never throws.
class ContextUse final {
  public:
    ContextUse();
    ~ContextUse();
    ContextUse(const ContextUse&) = delete;
    ContextUse& operator=(const ContextUse&) = delete;
    ContextUse(ContextUse&& other) noexcept;
    ContextUse& operator=(ContextUse&&) = delete;

    // Null when libusb could not be initialised.
    libusb_context* context() const { return context_; }
    explicit operator bool() const { return context_ != nullptr; }

  private:
    libusb_context* context_ = nullptr;
};

// Ends libusb (libusb_exit) once no claim is left: 0, or -1 while claims remain.
int exitContext();

// The claims that exist now.
int claimCount();

// Submits `transfer` (its callback and user data are replaced) and waits for its final
// completion. The transfer's own time-out bounds the wait. Returns the transfer status, or
// -1 when it could not be submitted. Needs a live ContextUse.
int runTransfer(libusb_transfer* transfer);

}  // namespace korvel::usbhid
