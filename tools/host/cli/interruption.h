// Ctrl-C and SIGTERM for korvel-host: neither kills the process; both end the command
// loop, which then closes and unloads the plug-in as a host does at shutdown. A second
// one ends the process at once, for a shutdown that hangs.
//
// The signals are blocked in every thread and taken by sigwait on a thread of their own,
// so no work runs in a signal handler. Construct it first in main, before any thread
// starts: threads inherit the blocked mask.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace korvel::host {

class Interruption final {
  public:
    // `onSignal` runs on the signal thread when the first signal arrives (to end waits).
    explicit Interruption(std::function<void()> onSignal);
    ~Interruption();
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Readable once a signal has arrived: poll it next to a blocking read.
    int wakeFd() const { return wakeRead_; }
    // The signal that arrived first; 0 while none has.
    int signal() const EXCLUDES(mutex_);
    // Sleeps for `duration`; false when a signal cut it short.
    bool sleepFor(std::chrono::milliseconds duration) EXCLUDES(mutex_);

  private:
    void watch() EXCLUDES(mutex_);

    std::function<void()> onSignal_;
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    mutable Mutex mutex_;
    CondVar signalled_;
    int signal_ GUARDED_BY(mutex_) = 0;
    bool closing_ GUARDED_BY(mutex_) = false;
    std::thread watcher_;
};

}  // namespace korvel::host
