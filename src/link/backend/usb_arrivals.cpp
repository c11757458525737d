// Arrival notices on libusb's hotplug callbacks: one registration per product id on the
// shared context. The context's event thread runs the callbacks, so a watch holds a claim
// on the context for as long as it lasts.
#include <libusb.h>

#include <vector>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "link/backend/usb_context.h"
#include "link/hid_access.h"

namespace korvel::usbhid {
namespace {

// Lock order: changeMutex, then noticeMutex (a leaf, taken on the event thread around
// each notice), then the context's own. libusb's deregistration does not wait for a
// callback that is running; clearing the notice under noticeMutex does.
struct Watch {
    Mutex changeMutex;
    // A claim of its own, never destroyed with the object: at the end of the process the
    // context's state may go first, and it ends its event thread by itself.
    ContextUse* use GUARDED_BY(changeMutex) = nullptr;
    std::vector<libusb_hotplug_callback_handle> handles GUARDED_BY(changeMutex);

    Mutex noticeMutex ACQUIRED_AFTER(changeMutex);
    ArrivalNotice notice GUARDED_BY(noticeMutex) = nullptr;
};

Watch& watch() {
    static Watch instance;
    return instance;
}

// libusb forbids I/O in here: the notice only hands the arrival on.
int LIBUSB_CALL onArrived(libusb_context*, libusb_device*, libusb_hotplug_event, void*) {
    Watch& w = watch();
    MutexLock lock(w.noticeMutex);
    if (w.notice != nullptr) {
        w.notice();
    }
    return 0;  // stays registered
}

void stop(Watch& w) REQUIRES(w.changeMutex) {
    {
        MutexLock lock(w.noticeMutex);
        w.notice = nullptr;
    }
    if (w.use == nullptr) {
        return;
    }
    for (libusb_hotplug_callback_handle handle : w.handles) {
        libusb_hotplug_deregister_callback(w.use->context(), handle);
    }
    w.handles.clear();
    delete w.use;
    w.use = nullptr;
}

}  // namespace

int hid_watch_arrivals(uint16_t vendor_id, const uint16_t* product_ids, size_t count,
                       ArrivalNotice notice) {
    Watch& w = watch();
    MutexLock lock(w.changeMutex);
    stop(w);
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) == 0) {
        logLine(50,
                "USB arrival notices are not available: boards plugged in later are found "
                "by the detection timer");
        return -1;
    }
    auto* use = new ContextUse;
    if (!*use) {
        delete use;  // logged by the claim
        return -1;
    }
    w.use = use;
    {
        MutexLock noticeLock(w.noticeMutex);
        w.notice = notice;
    }
    for (size_t i = 0; i < count; ++i) {
        libusb_hotplug_callback_handle handle = 0;
        const int result = libusb_hotplug_register_callback(
            use->context(), LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS, vendor_id,
            product_ids[i], LIBUSB_HOTPLUG_MATCH_ANY, onArrived, nullptr, &handle);
        if (result != LIBUSB_SUCCESS) {
            logLine(50,
                    "USB arrival notices cannot be registered (%s): boards plugged in later "
                    "are found by the detection timer",
                    libusb_error_name(result));
            stop(w);
            return -1;
        }
        w.handles.push_back(handle);
    }
    return 0;
}

void hid_unwatch_arrivals() {
    Watch& w = watch();
    MutexLock lock(w.changeMutex);
    stop(w);
}

}  // namespace korvel::usbhid
