// A std::mutex the compiler can reason about, its scoped lock and a condition variable
// that waits on that lock.
//
// Waits take no predicate: the analysis cannot see that a lambda runs under the lock,
// so callers loop over the wait themselves, where guarded reads are checked:
//     MutexLock lock(mutex_);
//     while (!ready_) cv_.wait(lock);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace korvel {

class CAPABILITY("mutex") Mutex final {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  private:
    friend class MutexLock;
    std::mutex mutex_;
};

// Holds a Mutex for its scope; unlock() and lock() let a scope step out for a callback.
class SCOPED_CAPABILITY MutexLock final {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() { lock_.lock(); }
    void unlock() RELEASE() { lock_.unlock(); }

  private:
    friend class CondVar;
    std::unique_lock<std::mutex> lock_;
};

class CondVar final {
  public:
    void notifyOne() { cv_.notify_one(); }
    void notifyAll() { cv_.notify_all(); }

    // The lock is held again on return, also on a spurious wake-up.
    void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
    // False once the deadline has passed.
    template <class Clock, class Duration>
    bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
    }
    template <class Rep, class Period>
    bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
        return cv_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
    }

  private:
    std::condition_variable cv_;
};

}  // namespace korvel
