// A std::shared_mutex the thread-safety analysis can follow, with its two scoped locks:
// many holders share it, or one holds it alone.
#pragma once

#include <shared_mutex>

#include "base/thread_annotations.h"

// Shared counterparts of the ACQUIRE and RELEASE annotations; the generic release accepts a
// capability held in either mode.
#define KORVEL_ACQUIRE_SHARED(...) KORVEL_TSA(acquire_shared_capability(__VA_ARGS__))
#define KORVEL_RELEASE_GENERIC(...) KORVEL_TSA(release_generic_capability(__VA_ARGS__))

namespace korvel::host {

class CAPABILITY("shared mutex") SharedMutex final {
  public:
    // The plain pair takes the mutex exclusively. A thread holding it in either mode must not lock
    // it again, as std::shared_mutex is not recursive.
    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    void lockShared() KORVEL_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlockShared() KORVEL_RELEASE_GENERIC() { mutex_.unlock_shared(); }

  private:
    std::shared_mutex mutex_;
};

// Keeps the mutex by reference, so the mutex must outlive the lock. On a scoped capability the
// analysis takes plain RELEASE for whichever mode the constructor acquired.
class SCOPED_CAPABILITY SharedLock final {
  public:
    explicit SharedLock(SharedMutex& mutex) KORVEL_ACQUIRE_SHARED(mutex) : mutex_(mutex) {
        mutex_.lockShared();
    }
    ~SharedLock() RELEASE() { mutex_.unlockShared(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

  private:
    SharedMutex& mutex_;
};

// Construction waits until shared and exclusive holders alike have let go.
class SCOPED_CAPABILITY ExclusiveLock final {
  public:
    explicit ExclusiveLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ExclusiveLock() RELEASE() { mutex_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  private:
    SharedMutex& mutex_;
};

}  // namespace korvel::host
