// Only in korvel-sim.so: tests see what happens to work that meets Close in the instant
// between its closing flags and the loop's stop, whether it was queued on the loop before
// the flags or arrives after them.
#include <chrono>
#include <future>
#include <memory>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "host/event_loop.h"
#include "host/lifecycle.h"

namespace {

korvel::Mutex g_mutex;
korvel::CondVar g_released;  // with g_mutex
bool g_held GUARDED_BY(g_mutex) = false;

void holdLoop() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    korvel::MutexLock lock(g_mutex);
    while (g_held && g_released.waitUntil(lock, deadline)) {
    }
}

void releaseLoop() {
    korvel::MutexLock lock(g_mutex);
    g_held = false;
    g_released.notifyAll();
}

}  // namespace

// Call between Open and Close. Holds the event loop from now on, so that work posted
// meanwhile waits behind it, until the next Close has set its closing flags: there,
// onClose (may be null) runs on Close's thread, the loop is let go and Close waits until
// everything queued so far has run, before it stops the loop. The loop is let go after
// 10 s in any case.
extern "C" __attribute__((visibility("default"))) void KorvelSimHoldLoopUntilClose(
    void (*onClose)()) {
    {
        korvel::MutexLock lock(g_mutex);
        g_held = true;
    }
    korvel::postToEventLoop(holdLoop);
    korvel::setCloseHook([onClose] {
        if (onClose != nullptr) {
            onClose();
        }
        releaseLoop();
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        korvel::postToEventLoop([ran] { ran->set_value(); });
        done.wait_for(std::chrono::seconds(5));
    });
}
