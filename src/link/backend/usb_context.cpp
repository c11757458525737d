#include "link/backend/usb_context.h"

#include <atomic>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "link/thread_start.h"

namespace korvel::usbhid {
namespace {

// This mutex is never taken on the event thread, so joining that thread while holding it
// cannot deadlock.
struct ContextState {
    Mutex mutex;
    libusb_context* context GUARDED_BY(mutex) = nullptr;
    int claims GUARDED_BY(mutex) = 0;
    StartedThread eventThread GUARDED_BY(mutex);
    std::atomic<bool> stopEvents{false};

    // Tasks for the event thread, oldest first. A leaf lock, taken alone.
    Mutex taskMutex;
    EventThreadTask* firstTask GUARDED_BY(taskMutex) = nullptr;
    EventThreadTask* lastTask GUARDED_BY(taskMutex) = nullptr;

    // Runs when the library is unloaded or the process ends. Held on the heap and never
    // freed, the state would leak with every load of the plug-in; a device still open
    // here (the host never called Unload) must not leave a joinable thread behind.
    ~ContextState() {
        MutexLock lock(mutex);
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

// Runs the tasks queued so far, in order; each is the caller's again once it has run.
void runTasks(ContextState& s) {
    EventThreadTask* task = nullptr;
    {
        MutexLock lock(s.taskMutex);
        task = s.firstTask;
        s.firstTask = nullptr;
        s.lastTask = nullptr;
    }
    while (task != nullptr) {
        EventThreadTask* next = task->next;
        task->next = nullptr;
        task->run(*task);
        task = next;
    }
}

void handleEvents(libusb_context* context, const std::atomic<bool>* stop) {
    ContextState& s = state();
    while (!stop->load()) {
        // Returns on every event and on libusb_interrupt_event_handler.
        libusb_handle_events(context);
        runTasks(s);
    }
}

struct TransferWait {
    Mutex mutex;
    CondVar done;
    bool completed GUARDED_BY(mutex) = false;
    bool refused GUARDED_BY(mutex) = false;  // libusb did not take the transfer
};

void LIBUSB_CALL onTransferDone(libusb_transfer* transfer) {
    auto* wait = static_cast<TransferWait*>(transfer->user_data);
    // Notified under the lock: the waiter owns `wait` and may destroy it once it can
    // take the lock.
    MutexLock lock(wait->mutex);
    wait->completed = true;
    wait->done.notifyAll();
}

}  // namespace

ContextUse::ContextUse() {
    ContextState& s = state();
    MutexLock lock(s.mutex);
    if (s.context == nullptr && libusb_init(&s.context) != 0) {
        s.context = nullptr;
        logLine(75, "Unable to initialise libusb");
        return;
    }
    if (s.claims == 0) {
        s.stopEvents = false;
        // Counted only once the thread runs: a claim without it would make the last
        // release join nothing and hid_exit wait for a claim that never ends.
        if (!startThread(
                s.eventThread,
                [context = s.context, stop = &s.stopEvents] { handleEvents(context, stop); },
                "USB event")) {
            return;
        }
    }
    ++s.claims;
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
    MutexLock lock(s.mutex);
    if (--s.claims == 0) {
        s.stopEvents = true;
        libusb_interrupt_event_handler(s.context);
        s.eventThread.join();
    }
}

int claimCount() {
    ContextState& s = state();
    MutexLock lock(s.mutex);
    return s.claims;
}

int exitContext() {
    ContextState& s = state();
    MutexLock lock(s.mutex);
    if (s.claims > 0) {
        return -1;
    }
    if (s.context != nullptr) {
        libusb_exit(s.context);
        s.context = nullptr;
    }
    return 0;
}

void postToEventThread(libusb_context* context, EventThreadTask& task) {
    ContextState& s = state();
    {
        MutexLock lock(s.taskMutex);
        task.next = nullptr;
        if (s.lastTask != nullptr) {
            s.lastTask->next = &task;
        } else {
            s.firstTask = &task;
        }
        s.lastTask = &task;
    }
    libusb_interrupt_event_handler(context);  // allocates nothing
}

int runTransferOnEventThread(libusb_context* context, libusb_transfer* transfer) {
    struct Handed {
        EventThreadTask task;
        TransferWait wait;
        libusb_transfer* transfer = nullptr;
    };
    Handed handed;
    handed.transfer = transfer;
    transfer->callback = onTransferDone;
    transfer->user_data = &handed.wait;
    handed.task.owner = &handed;
    handed.task.run = [](EventThreadTask& task) {
        auto* h = static_cast<Handed*>(task.owner);
        if (libusb_submit_transfer(h->transfer) == 0) {
            return;  // onTransferDone ends the wait
        }
        MutexLock lock(h->wait.mutex);
        h->wait.refused = true;
        h->wait.completed = true;
        h->wait.done.notifyAll();
    };
    postToEventThread(context, handed.task);
    MutexLock lock(handed.wait.mutex);
    while (!handed.wait.completed) {
        handed.wait.done.wait(lock);
    }
    return handed.wait.refused ? -1 : transfer->status;
}

int runTransfer(libusb_transfer* transfer) {
    TransferWait wait;
    transfer->callback = onTransferDone;
    transfer->user_data = &wait;
    if (libusb_submit_transfer(transfer) != 0) {
        return -1;
    }
    MutexLock lock(wait.mutex);
    while (!wait.completed) {
        wait.done.wait(lock);
    }
    return transfer->status;
}

}  // namespace korvel::usbhid
