// Only in korvel-sim.so: tests see what happens to work that meets Close in the instant
// between its closing flags and the loop's stop, whether it was queued on the loop before
// the flags or arrives after them.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

#include "host/event_loop.h"
#include "host/lifecycle.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_released;
bool g_held = false;

void releaseLoop() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_held = false;
    g_released.notify_all();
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
        std::lock_guard<std::mutex> lock(g_mutex);
        g_held = true;
    }
    korvel::postToEventLoop([] {
        std::unique_lock<std::mutex> lock(g_mutex);
        g_released.wait_for(lock, std::chrono::seconds(10), [] { return !g_held; });
    });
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
