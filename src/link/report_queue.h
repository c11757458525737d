// The input reports of one open HID device waiting for their reader, and the timed,
// wakeable read of them: the part both backends of the access layer share.
//
// The queue is bounded and never drops: once it holds kLimit reports, push refuses, and the
// backend stops taking reports from the device until a read makes room (a read says so),
// so a flooding device waits on its endpoint, as USB flow control intends.
//
// Header-only: the simulated bus is a library of its own that does not link the link layer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "base/mutex.h"

namespace korvel {

class ReportQueue final {
  public:
    static constexpr size_t kLimit = 32;

    struct Read {
        int result = 0;         // bytes copied; 0: time-out or wake; -1: the device is gone
        bool roomMade = false;  // the queue was full before this read: take reports again
    };

    // Queues a copy of the report; false, taking nothing, while the queue is full.
    bool push(const uint8_t* data, size_t length) EXCLUDES(mutex_) {
        {
            MutexLock lock(mutex_);
            if (reports_.size() >= kLimit) {
                return false;
            }
            reports_.emplace_back(data, data + length);
        }
        ready_.notifyAll();
        return true;
    }

    bool full() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return reports_.size() >= kLimit;
    }

    size_t size() const EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return reports_.size();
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
            return reports_.empty() && !gone_ && !(wakeable && woken_);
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
        if (reports_.empty()) {
            out.result = gone_ ? -1 : 0;
            return out;
        }
        out.roomMade = reports_.size() >= kLimit;
        const std::vector<uint8_t>& report = reports_.front();
        const size_t n = std::min(length, report.size());
        if (n > 0) {
            std::memcpy(data, report.data(), n);
        }
        reports_.pop_front();
        out.result = static_cast<int>(n);
        return out;
    }

  private:
    mutable Mutex mutex_;
    CondVar ready_;
    std::deque<std::vector<uint8_t>> reports_ GUARDED_BY(mutex_);
    bool gone_ GUARDED_BY(mutex_) = false;
    bool woken_ GUARDED_BY(mutex_) = false;  // wake() came, no wakeable read has used it yet
};

}  // namespace korvel
