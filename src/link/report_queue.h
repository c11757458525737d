// The input reports of one open HID device waiting for their reader, and the timed,
// wakeable read of them: the part both backends of the access layer share.
//
// The queue is bounded and never drops: once it holds kLimit reports, push refuses, and the
// backend stops taking reports from the device until a read makes room (a read says so),
// so a flooding device waits on its endpoint, as USB flow control intends.
//
// The reports live in a ring of buffers made with the queue and reused, so neither a push
// nor a read touches the heap (a report longer than kReportBytes grows its slot once): the
// reader is a board's API thread, which must never call malloc or free, or glibc gives it
// an arena of its own.
//
// Header-only: the simulated bus is a library of its own that does not link the link layer.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/mutex.h"

namespace korvel {

class ReportQueue final {
  public:
    static constexpr size_t kLimit = 32;
    static constexpr size_t kReportBytes = 64;  // what a slot holds without growing

    ReportQueue() {
        for (Slot& slot : slots_) {
            slot.bytes.reserve(kReportBytes);
        }
    }

    struct Read {
        int result = 0;         // bytes copied; 0: time-out or wake; -1: the device is gone
        bool roomMade = false;  // the queue was full before this read: take reports again
    };

    // Queues a copy of the report; false, taking nothing, while the queue is full.
    bool push(const uint8_t* data, size_t length) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (count_ >= kLimit) {
                return false;
            }
            slots_[(first_ + count_) % kLimit].bytes.assign(data, data + length);
            ++count_;
        }
        ready_.notifyAll();
        return true;
    }

    bool full() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return count_ >= kLimit;
    }

    size_t size() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return count_;
    }

    // Nothing more will come: a read hands out what is queued, then -1.
    void end() EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            gone_ = true;
        }
        ready_.notifyAll();
    }

    // Ends the wakeable read that waits now, or else the next one.
    void wake() EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            woken_ = true;
        }
        ready_.notifyAll();
    }

    // The oldest report (up to `length` bytes) at once, else waits for one on the monotonic
    // clock up to `milliseconds` (-1: no limit, 0: not at all). A wakeable read also ends
    // with 0 on a wake, which it uses up, even while reports are queued: they stay queued,
    // in order, for the reads that follow. Someone waiting for the reader to come back must
    // not wait behind a backlog it may never clear.
    Read read(uint8_t* data, size_t length, int milliseconds, bool wakeable) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        auto waiting = [&]() REQUIRES(mutex_) {
            return count_ == 0 && !gone_ && !(wakeable && woken_);
        };
        if (milliseconds < 0) {
            while (waiting()) {
                ready_.wait(lock);
            }
        } else if (milliseconds > 0) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            while (waiting() && ready_.waitUntil(lock, deadline)) {
            }
        }
        Read out;
        if (wakeable && woken_) {
            woken_ = false;
            return out;
        }
        if (count_ == 0) {
            out.result = gone_ ? -1 : 0;
            return out;
        }
        out.roomMade = count_ >= kLimit;
        const std::vector<uint8_t>& report = slots_[first_].bytes;
        const size_t n = std::min(length, report.size());
        if (n > 0) {
            std::memcpy(data, report.data(), n);
        }
        first_ = (first_ + 1) % kLimit;
        --count_;
        out.result = static_cast<int>(n);
        return out;
    }

  private:
    struct Slot {
        std::vector<uint8_t> bytes;  // its capacity stays for the next report
    };

    mutable Mutex mutex_;
    CondVar ready_;
    std::array<Slot, kLimit> slots_ GUARDED_BY(mutex_);
    size_t first_ GUARDED_BY(mutex_) = 0;  // the oldest queued report
    size_t count_ GUARDED_BY(mutex_) = 0;
    bool gone_ GUARDED_BY(mutex_) = false;
    bool woken_ GUARDED_BY(mutex_) = false;  // wake() came, no wakeable read has used it yet
};

}  // namespace korvel
