#include "cli/interruption.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace korvel::host {
namespace {

sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

const char* signalName(int signal) {
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Straight to the descriptor: the printer's lock may be held by a thread that hangs.
void say(const std::string& text) {
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

Interruption::Interruption(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    // The mask must be set before the watcher starts: it inherits the mask, and sigwait needs its
    // signals blocked.
    const sigset_t set = stopSignals();
    if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
    watcher_ = std::thread([this] { watch(); });
}

Interruption::~Interruption() {
    {
        // Set before the kill below, so the woken watcher sees it and returns instead of recording
        // that SIGTERM as a real signal.
        MutexLock lock(mutex_);
        closing_ = true;
    }
    // The signal is blocked everywhere, so this only wakes the watcher's sigwait.
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    ::close(wakeRead_);
    ::close(wakeWrite_);
}

int Interruption::signal() const {
    MutexLock lock(mutex_);
    return signal_;
}

bool Interruption::sleepFor(std::chrono::milliseconds duration) {
    // A fixed deadline keeps early wake-ups from lengthening the sleep.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    MutexLock lock(mutex_);
    while (signal_ == 0 && signalled_.waitUntil(lock, deadline)) {
    }
    return signal_ == 0;
}

void Interruption::watch() {
    const sigset_t set = stopSignals();
    for (;;) {
        int received = 0;
        if (sigwait(&set, &received) != 0) {
            continue;
        }
        bool first = false;
        {
            MutexLock lock(mutex_);
            if (closing_) {
                return;
            }
            first = signal_ == 0;
            if (first) {
                signal_ = received;
            }
        }
        if (!first) {
            // The shutdown may hang in the plug-in or in a read that nothing ends; the
            // user has asked twice.
            say(std::string("korvel-host: second ") + signalName(received) +
                ": leaving at once, without Close and Unload\n");
            ::_exit(128 + received);
        }
        say(std::string("korvel-host: ") + signalName(received) +
            ": closing and unloading; a second one leaves at once\n");
        signalled_.notifyAll();
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
        if (onSignal_) {
            onSignal_();
        }
    }
}

}  // namespace korvel::host
