#include "link/backend/usb_context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvel::usbhid {
namespace {

// Lock order: this mutex is never taken on the event thread, so joining that thread
// while holding it cannot deadlock.
struct ContextState {
    std::mutex mutex;  // guards every field below
    libusb_context* context = nullptr;
    int claims = 0;
    std::thread eventThread;
    std::atomic<bool> stopEvents{false};

    // Runs when the library is unloaded or the process ends. Held on the heap and never
    // freed, the state would leak with every load of the plug-in; a device still open
    // here (the host never called Unload) must not leave a joinable thread behind.
    ~ContextState() {
        if (eventThread.joinable()) {
            stopEvents = true;
            libusb_interrupt_event_handler(context);
            eventThread.join();
        }
    }
};

ContextState& state() {
    static ContextState instance;
    return instance;
}

void handleEvents(libusb_context* context, const std::atomic<bool>* stop) {
    while (!stop->load()) {
        // Returns on every event and on libusb_interrupt_event_handler.
        libusb_handle_events(context);
    }
}

struct TransferWait {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;  // guarded by mutex
};

void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    auto* wait = static_cast<TransferWait*>(transfer->user_data);
    // Notified under the lock: the waiter owns `wait` and may destroy it once it can
    // take the lock.
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->completed = true;
    wait->done.notify_all();
}

}  // namespace

ContextUse::ContextUse() {
    ContextState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.context == nullptr && libusb_init(&s.context) != 0) {
        s.context = nullptr;
        return;
    }
    if (s.claims++ == 0) {
        s.stopEvents = false;
        s.eventThread = std::thread(handleEvents, s.context, &s.stopEvents);
    }
    context_ = s.context;
}

ContextUse::ContextUse(ContextUse&& other) noexcept : context_(other.context_) {
    other.context_ = nullptr;
}

ContextUse::~ContextUse() {
    if (context_ == nullptr) {
        return;
    }
    ContextState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (--s.claims == 0) {
        s.stopEvents = true;
        libusb_interrupt_event_handler(s.context);
        s.eventThread.join();
    }
}

int releaseContext() {
    ContextState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.claims > 0) {
        return -1;
    }
    if (s.context != nullptr) {
        libusb_exit(s.context);
        s.context = nullptr;
    }
    return 0;
}

int runTransfer(libusb_transfer* transfer) {
    TransferWait wait;
    transfer->callback = onTransferDone;
    transfer->user_data = &wait;
    if (libusb_submit_transfer(transfer) != 0) {
        return -1;
    }
    std::unique_lock<std::mutex> lock(wait.mutex);
    wait.done.wait(lock, [&] { return wait.completed; });
    return transfer->status;
}

}  // namespace korvel::usbhid
