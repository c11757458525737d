/*
 * Keeps the process-wide count of start failures still to be injected, and writes the log line for
 * a failed start.
 */
#include "link/thread_start.h"

#include <atomic>

#include "base/log_sink.h"

namespace korvel {

namespace {

std::atomic<int> g_injectedFailures{0};

}  // namespace

namespace thread_start_detail {

bool takeInjectedFailure() noexcept {
    int left = g_injectedFailures.load();
    while (left > 0) {
        // A failed exchange reloads left, so concurrent starts together take no more failures than
        // were asked for.
        if (g_injectedFailures.compare_exchange_weak(left, left - 1)) {
            return true;
        }
    }
    return false;
}

void logFailure(const char* purpose, const char* reason) noexcept {
    logLine(75, "Unable to start the %s thread: %s", purpose, reason);
}

}  // namespace thread_start_detail

void failThreadStarts(int count) noexcept {
    g_injectedFailures.store(count);
}

}  // namespace korvel
