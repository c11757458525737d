// A counter of the whole process's malloc, calloc, realloc and free, for the binaries
// that check or weigh the heap use of threads: heap_hook.cpp (one translation unit per
// binary, never in korvel_testsupport) passes each call to the binary's own
// korvel::test::heapCall before glibc's. Under a sanitizer the sanitizer owns malloc and
// nothing is passed: KORVEL_HEAP_HOOK is 0 there. What this reads allocates nothing.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/filesystem.hpp>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_HEAP_HOOK 0  // the sanitizer owns malloc
#else
#define KORVEL_HEAP_HOOK 1
#endif

namespace korvel::test {

// Each binary with heap_hook.cpp defines this: one malloc, calloc or realloc, or (when
// `freeing`) one free of a pointer other than null.
void heapCall(bool freeing);

// The caller's kernel thread id, kept in a static TLS word of the executable.
inline long threadId() {
    static thread_local long tid = 0;
    if (tid == 0) {
        tid = syscall(SYS_gettid);
    }
    return tid;
}

// The ids of the process's threads now (this allocates).
inline std::vector<long> threadIds() {
    std::vector<long> ids;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
        ids.push_back(std::atol(entry.path().filename().string().c_str()));
    }
    return ids;
}

// The threads that lived at a moment, told apart from those started after it.
template <int kMax>
class EarlyThreads {
  public:
    void note() {
        count_ = 0;
        for (const long tid : threadIds()) {
            const int i = count_.load();
            if (i < kMax) {
                ids_[i] = tid;
                count_ = i + 1;
            }
        }
    }
    bool contains(long tid) const {
        const int n = count_.load();
        for (int i = 0; i < n; ++i) {
            if (ids_[i].load() == tid) {
                return true;
            }
        }
        return false;
    }

  private:
    std::atomic<long> ids_[kMax] = {};
    std::atomic<int> count_{0};
};

// Heap calls per thread, a slot each (no slot once all are taken).
struct ThreadHeapCalls {
    std::atomic<long> tid{0};
    std::atomic<long> allocations{0};
    std::atomic<long> frees{0};

    long calls() const { return allocations.load() + frees.load(); }
};
template <int kSlots>
class HeapCallsPerThread {
  public:
    ThreadHeapCalls* ofThisThread() {
        const long self = threadId();
        for (ThreadHeapCalls& slot : slots_) {
            long tid = slot.tid.load();
            if (tid == self || (tid == 0 && slot.tid.compare_exchange_strong(tid, self))) {
                return &slot;
            }
        }
        return nullptr;
    }
    void count(bool freeing) {
        if (ThreadHeapCalls* slot = ofThisThread()) {
            (freeing ? slot->frees : slot->allocations).fetch_add(1);
        }
    }
    const ThreadHeapCalls* begin() const { return slots_; }
    const ThreadHeapCalls* end() const { return slots_ + kSlots; }

  private:
    ThreadHeapCalls slots_[kSlots];
};

// A bench's word that its heap figures are void, in a sanitizer build.
inline void sayWhenNotCounting() {
    if (!KORVEL_HEAP_HOOK) {
        std::fprintf(stderr, "a sanitizer build owns malloc: no heap call is counted\n");
    }
}

// A field of /proc/self/status in KiB (VmSize, VmRSS), read without the heap; -1 if none.
inline long statusKib(const char* name) {
    char text[4096];
    const int fd = open("/proc/self/status", O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    text[n] = 0;
    const char* at = std::strstr(text, name);
    return at ? std::atol(at + std::strlen(name) + 1) : -1;
}

}  // namespace korvel::test
