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

// Work for the event thread. libusb allocates with every submission (its URBs, freed on
// the event thread when the transfer completes), and a board's API thread must never call
// malloc or free, or glibc gives it an arena of its own (1 MiB of address space on i386):
// that thread hands its submissions to the event thread instead, which uses the heap
// anyway. The node belongs to the caller, who keeps it alive until `run` has been called;
// nothing is allocated to queue it.
struct EventThreadTask {
    void (*run)(EventThreadTask& task) = nullptr;  // on the event thread, once
    void* owner = nullptr;                         // for `run`
    EventThreadTask* next = nullptr;               // the queue's own
};

// Queues `task` and wakes the event thread of `context`, which a live ContextUse of the
// caller's gives (so the thread runs).
void postToEventThread(libusb_context* context, EventThreadTask& task);

// As runTransfer, with the submission made on the event thread (see EventThreadTask).
int runTransferOnEventThread(libusb_context* context, libusb_transfer* transfer);

}  // namespace korvel::usbhid
