// bench_api_thread_alloc on a real USB stack: the real korvel.so under the host stand-in,
// with gadget boards (korvel-gadget on the dummy UDCs of the test VM, one per UDC) and a
// host callback that does not allocate. malloc, calloc, realloc and free of the whole
// process go through a counter here, kept per thread; each thread that Open started is
// told by what it waits in once the boards run: libusb's event thread sits in poll, the
// API threads in futex. Runs in the VM (vm/run-usb-tests.sh --run, without arguments:
// 1 and 10 boards, each in a fresh process with the default malloc settings).
//
// A second case weighs what submitting a write on the event thread costs against
// submitting it on the writing thread (where libusb's calloc would give that thread an
// arena): hid_write of a 64-byte report to one gadget board, its reply read after each,
// in rounds that alternate the two ways.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "link/backend/hid_libusb_internal.h"
#include "link/board_ids.h"
#include "link/hid_access.h"
#include "plugin_host.h"
#include "records.h"
#include "service_recorder.h"
#include "support/heap_counter.h"
#include "support/percentile.h"
#include "support/quiet_host.h"
#include "usb_rig.h"

namespace {

korvel::test::HeapCallsPerThread<128> g_threads;  // from the moment Open is called
std::atomic<bool> g_counting{false};

}  // namespace

void korvel::test::heapCall(bool freeing) {
    if (g_counting.load()) {
        g_threads.count(freeing);
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using korvel::test::statusKib;
using korvel::test::threadIds;
namespace fs = boost::filesystem;

std::atomic<long> (&g_seen)[64] = korvel::test::g_inputZeroDocuments;  // per board number
using korvel::test::quietHost;

// The system call a thread waits in (/proc/.../syscall), -1 when running or unknown.
long waitingIn(long tid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/syscall", tid);
    char text[128] = {};
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 && text[0] >= '0' && text[0] <= '9' ? std::atol(text) : -1;
}

bool waitSeen(int number, long before) {
    const Clock::time_point deadline = Clock::now() + 30s;
    while (g_seen[number].load() <= before) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(200us);
    }
    return true;
}

int runCount(int boards, int events) {
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-alloc-%%%%");
    fs::create_directories(work);
    fs::current_path(work);
    std::vector<std::unique_ptr<korvel::usbrig::Gadget>> gadgets;
    for (int i = 0; i < boards; ++i) {
        char serial[24];
        std::snprintf(serial, sizeof serial, "KV-M-%04d", i + 1);
        gadgets.push_back(std::make_unique<korvel::usbrig::Gadget>(korvel::usbrig::BoardSetup{
            "korvel_m" + std::to_string(i), "dummy_udc." + std::to_string(i), "extended",
            korvel::kExtendedBoardProductId, serial, "Korvel extended board", false}));
    }
    korvel::host::HostServiceRecorder recorder;
    auto host = std::make_unique<korvel::host::PluginHost>(KORVEL_PLUGIN_PATH, recorder);
    korvel::host::Records load;
    load.input.setPointer(korvel::host::field::kLoadCallback,
                          reinterpret_cast<const void*>(&quietHost));
    host->call(korvel::host::Entry::Load, load);
    host->startEventLoop();
    host->startRead();
    std::this_thread::sleep_for(200ms);
    const std::vector<long> early = threadIds();
    const long sizeBefore = statusKib("VmSize");
    const long rssBefore = statusKib("VmRSS");
    g_counting = true;
    host->open();
    std::this_thread::sleep_for(1s);
    std::vector<int> numbers;
    std::vector<bool> level(gadgets.size(), true);
    for (size_t i = 0; i < gadgets.size(); ++i) {
        long before[64];
        for (int n = 0; n < 64; ++n) {
            before[n] = g_seen[n].load();
        }
        level[i] = !level[i];
        gadgets[i]->setInput(0, level[i]);
        int found = -1;
        const Clock::time_point deadline = Clock::now() + 30s;
        while (found < 0 && Clock::now() < deadline) {
            for (int n = 0; n < 64 && found < 0; ++n) {
                found = g_seen[n].load() > before[n] ? n : -1;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (found < 0) {
            std::fprintf(stderr, "board %zu sent no input event\n", i);
            return 1;
        }
        numbers.push_back(found);
    }
    for (int r = 0; r < events; ++r) {
        for (size_t i = 0; i < gadgets.size(); ++i) {
            const long before = g_seen[numbers[i]].load();
            level[i] = !level[i];
            gadgets[i]->setInput(0, level[i]);
            if (!waitSeen(numbers[i], before)) {
                std::fprintf(stderr, "input change lost\n");
                return 1;
            }
        }
    }
    std::this_thread::sleep_for(500ms);
    const long sizeAfter = statusKib("VmSize");
    const long rssAfter = statusKib("VmRSS");
    // Threads Open started, by what they wait in: poll (libusb's event thread) or futex.
    int apiThreads = 0;
    int apiThreadsUsingHeap = 0;
    long apiCalls = 0;
    int otherThreads = 0;
    long otherCalls = 0;
    for (long tid : threadIds()) {
        bool wasEarly = false;
        for (long e : early) {
            wasEarly = wasEarly || e == tid;
        }
        if (wasEarly) {
            continue;
        }
        long calls = 0;
        for (const korvel::test::ThreadHeapCalls& slot : g_threads) {
            if (slot.tid.load() == tid) {
                calls = slot.calls();
            }
        }
        const long in = waitingIn(tid);
        if (in == SYS_futex) {
            ++apiThreads;
            apiThreadsUsingHeap += calls > 0 ? 1 : 0;
            apiCalls += calls;
        } else {
            ++otherThreads;
            otherCalls += calls;
            std::printf("  thread %ld waits in system call %ld: %ld heap calls\n", tid, in, calls);
        }
    }
    std::printf("real korvel.so, %d gadget boards, %d input events each\n", boards, events);
    std::printf("  %-48s %d\n", "API threads (waiting in futex)", apiThreads);
    std::printf("  %-48s %d\n", "  of them used the heap", apiThreadsUsingHeap);
    std::printf("  %-48s %ld\n", "  their mallocs and frees, from their start", apiCalls);
    std::printf("  %-48s %d / %ld\n", "other threads Open started / their heap calls", otherThreads,
                otherCalls);
    std::printf("  %-48s %.1f KiB\n", "address space per board",
                static_cast<double>(sizeAfter - sizeBefore) / boards);
    std::printf("  %-48s %.1f KiB\n", "RSS per board",
                static_cast<double>(rssAfter - rssBefore) / boards);
    std::fflush(stdout);
    host->close();
    host->joinBlockingCalls();
    host->call(korvel::host::Entry::Unload, korvel::host::Records());
    host.reset();
    gadgets.clear();
    fs::current_path(fs::temp_directory_path());
    boost::system::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

}  // namespace

// The USB rig's main runs this as its one case. Without KORVEL_ALLOC_BOARDS it runs
// itself again per count, one process each: glibc's arenas, once made, stay for the life
// of the process.
TEST(ApiThreadAllocOnUsb, Figures) {
    korvel::test::sayWhenNotCounting();
    const int events = 50;
    if (const char* boards = std::getenv("KORVEL_ALLOC_BOARDS")) {
        ASSERT_EQ(runCount(std::atoi(boards), events), 0);
        return;
    }
    for (const char* count : {"1", "10"}) {
        const pid_t child = fork();
        if (child == 0) {
            setenv("KORVEL_ALLOC_BOARDS", count, 1);
            execl("/proc/self/exe", "bench_api_thread_alloc_usb", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << count << " boards";
    }
}

TEST(ApiThreadAllocOnUsb, WriteSubmittedByTheEventThreadOrTheWriter) {
    if (std::getenv("KORVEL_ALLOC_BOARDS") != nullptr) {
        GTEST_SKIP() << "a count's own process";
    }
    using namespace korvel::usbhid;
    korvel::usbrig::Gadget board(korvel::usbrig::boardA());
    const std::vector<korvel::usbrig::Record> records = korvel::usbrig::recordsOf("KV-A-0001");
    ASSERT_FALSE(records.empty());
    int error = 0;
    hid_device* device = hid_open_path(records.front().path.c_str(), &error);
    ASSERT_NE(device, nullptr) << error;
    unsigned char report[65] = {0, 0xAA, 0x01};
    unsigned char reply[64];
    constexpr int kRounds = 10;
    constexpr int kWrites = 50;
    std::vector<double> times[2];  // [1]: by the event thread
    long heapCalls[2] = {0, 0};    // on this (the writing) thread, during the writes
    times[0].reserve(kRounds * kWrites);
    times[1].reserve(kRounds * kWrites);
    korvel::test::ThreadHeapCalls* self = nullptr;
    g_counting = true;
    for (int round = 0; round < kRounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            const bool byEventThread = (way + round) % 2 == 1;  // the order turns each round
            setWritesSubmittedByEventThread(byEventThread);
            for (int i = 0; i < kWrites; ++i) {
                self = self != nullptr ? self : g_threads.ofThisThread();
                const long before = self->calls();
                const Clock::time_point start = Clock::now();
                const int written = hid_write(device, report, sizeof report);
                const Clock::time_point end = Clock::now();
                heapCalls[byEventThread ? 1 : 0] += self->calls() - before;
                ASSERT_EQ(written, 65);
                times[byEventThread ? 1 : 0].push_back(
                    std::chrono::duration<double, std::milli>(end - start).count());
                ASSERT_GT(hid_read_timeout(device, reply, sizeof reply, 2000), 0);
            }
        }
    }
    g_counting = false;
    setWritesSubmittedByEventThread(true);
    hid_close(device);
    const korvel::test::Spread writer = korvel::test::spreadOf(times[0]);
    const korvel::test::Spread eventThread = korvel::test::spreadOf(times[1]);
    std::printf("hid_write, ms (median / p90 / p99 of %d each, %d rounds, the order turned):\n",
                kRounds * kWrites, kRounds);
    const double writes = kRounds * kWrites;
    std::printf(
        "  submitted by the writing thread %8.3f / %.3f / %.3f, heap calls per write %.2f\n",
        writer.median, writer.p90, writer.p99, static_cast<double>(heapCalls[0]) / writes);
    std::printf(
        "  submitted by the event thread   %8.3f / %.3f / %.3f, heap calls per write %.2f\n",
        eventThread.median, eventThread.p90, eventThread.p99,
        static_cast<double>(heapCalls[1]) / writes);
    std::fflush(stdout);
}
