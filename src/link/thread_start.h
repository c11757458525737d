// Starting a thread where no exception may leave: the HID access layer sits behind a
// C-style boundary, and a system that has no thread to give is an error code there, not
// a std::system_error.
//
// The thread is a StartedThread, not a std::thread: its stack has the size asked for
// (std::thread's is glibc's default, 8 MiB of address space on i386, for a thread that
// needs a few KiB), and the body lives in an object that the starting thread makes and the
// joining thread destroys, so the thread itself frees nothing on its way out.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <utility>

namespace korvel {

class StartedThread final {
  public:
    StartedThread() = default;
    ~StartedThread();  // a thread still joinable here is a fault: std::terminate, as std::thread
    StartedThread(StartedThread&& other) noexcept;
    StartedThread& operator=(StartedThread&& other) noexcept;
    StartedThread(const StartedThread&) = delete;
    StartedThread& operator=(const StartedThread&) = delete;

    bool joinable() const { return body_ != nullptr; }
    void join();  // waits for the thread, then destroys its body

    // Throws std::system_error when the system refuses the thread; startThread is the way
    // that does not throw.
    void start(std::function<void()> body, size_t stackBytes);

  private:
    pthread_t handle_{};
    std::unique_ptr<std::function<void()>> body_;
};

namespace thread_start_detail {
// True (once per failure asked for) when a test made thread starts fail.
bool takeInjectedFailure() noexcept;
void logFailure(const char* purpose, const char* reason) noexcept;
}  // namespace thread_start_detail

// What a thread of the HID layer needs: its own frames and libusb's, a log line or two.
constexpr size_t kThreadStackBytes = 256 * 1024;

// Starts `body` on `thread`, which must not hold a running thread. False, with a log line
// at level 75, when the thread cannot be created; `thread` is then left empty.
template <class Body>
bool startThread(StartedThread& thread, Body&& body, const char* purpose,
                 size_t stackBytes = kThreadStackBytes) noexcept {
    try {
        if (thread_start_detail::takeInjectedFailure()) {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        thread.start(std::function<void()>(std::forward<Body>(body)), stackBytes);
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
