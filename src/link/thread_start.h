// Starting a thread where no exception may leave: the HID access layer sits behind a
// C-style boundary, and a system that has no thread to give is an error code there, not
// a std::system_error.
#pragma once

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace korvel {

namespace thread_start_detail {
// True (once per failure asked for) when a test made thread starts fail.
bool takeInjectedFailure() noexcept;
void logFailure(const char* purpose, const char* reason) noexcept;
}  // namespace thread_start_detail

// Starts `body` on `thread`, which must not hold a running thread. False, with a log line
// at level 75, when the thread cannot be created; `thread` is then left empty.
template <class Body>
bool startThread(std::thread& thread, Body&& body, const char* purpose) noexcept {
    try {
        if (thread_start_detail::takeInjectedFailure()) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        thread = std::thread(std::forward<Body>(body));
        return true;
    } catch (const std::exception& e) {
        thread_start_detail::logFailure(purpose, e.what());
    } catch (...) {
        thread_start_detail::logFailure(purpose, "unknown error");
    }
    return false;
}

// Test seam: the next `count` calls of startThread fail as if the system refused a thread.
void failThreadStarts(int count) noexcept;

}  // namespace korvel
