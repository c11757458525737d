// Waiting for what another thread or process brings about where nothing tells of the
// change (a board model's points, a file, a gadget's answers): look again at a steady pace
// until it holds or the time is up. Where a condition variable tells of it, wait on that.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvel::test {

// True at the first look that finds `condition` holding; false once a look after `timeout`
// still does not. Each look comes `pace` after the last; a zero pace looks again at once,
// for a look that itself waits (a round trip to another process).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(3),
                      std::chrono::milliseconds pace = std::chrono::milliseconds(1)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(pace);
    }
}

}  // namespace korvel::test
