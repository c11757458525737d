/*
 * Runs a caller's function on a pthread with a chosen stack size. The function sits on the heap:
 * the new thread gets its raw address, while the object keeps ownership, which is also what marks
 * it joinable. A running thread must be joined or moved away before its object is destroyed or
 * assigned to.
 */
#include "link/thread_start.h"

#include <atomic>
#include <cerrno>

#include "base/log_sink.h"

namespace korvel {

namespace {

std::atomic<int> g_injectedFailures{0};

}  // namespace

namespace thread_start_detail {

bool takeInjectedFailure() noexcept {
    int left = g_injectedFailures.load();
    while (left > 0) {
        // A failed exchange reloads `left`, so racing callers cannot take the count below zero:
        // with 1 left, one gets true and the other then sees 0.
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

namespace {

void* runBody(void* body) {
    try {
        (*static_cast<std::function<void()>*>(body))();
    } catch (...) {
        std::terminate();  // as an exception leaving a std::thread's body
    }
    return nullptr;
}

}  // namespace

StartedThread::~StartedThread() {
    if (joinable()) {
        std::terminate();
    }
}

// The handle is copied, but `other` loses its body and so is no longer joinable.
StartedThread::StartedThread(StartedThread&& other) noexcept
    : handle_(other.handle_), body_(std::move(other.body_)) {}

StartedThread& StartedThread::operator=(StartedThread&& other) noexcept {
    if (joinable()) {
        std::terminate();
    }
    handle_ = other.handle_;
    body_ = std::move(other.body_);
    return *this;
}

void StartedThread::join() {
    if (!joinable()) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    }
    const int error = pthread_join(handle_, nullptr);
    if (error != 0) {
        throw std::system_error(error, std::generic_category());
    }
    // Not before the join, as the thread runs this very object; clearing it also lets start be
    // called again.
    body_.reset();
}

void StartedThread::start(std::function<void()> body, size_t stackBytes) {
    if (joinable()) {
        throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy));
    }
    auto held = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, stackBytes);
        if (error == 0) {
            error = pthread_create(&handle_, &attributes, runBody, held.get());
        }
        pthread_attr_destroy(&attributes);
    }
    if (error != 0) {
        throw std::system_error(error, std::generic_category());
    }
    // The function keeps the address the thread was given. After an error body_ stays null and
    // `held` frees the function.
    body_ = std::move(held);
}

void failThreadStarts(int count) noexcept {
    g_injectedFailures.store(count);
}

}  // namespace korvel
