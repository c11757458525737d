// The boards' API threads never call malloc or free, from their start to their end: a
// thread that does even once gets a glibc arena of its own (1 MiB of address space on
// i386), and a plug-in cannot set the host's malloc options. korvel-sim.so runs under the
// host stand-in with boards of the firmware model on the simulated bus (which answers
// inside hid_write, on the API thread) and a host callback that allocates nothing; malloc,
// calloc, realloc and free of the whole process pass through a counter in this binary,
// which watches every thread that Open started.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "plugin_host.h"
#include "plugin_test_support.h"
#include "records.h"
#include "service_recorder.h"
#include "sim_plugin_support.h"
#include "simbus/sim_bus.h"
#include "support/wait_until.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_HEAP_HOOK 0  // the sanitizer owns malloc
#else
#define KORVEL_HEAP_HOOK 1
#endif

#if KORVEL_HEAP_HOOK
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void __libc_free(void* pointer);
}
#endif

namespace {

// Plain thread-local words of the executable: static TLS, reading them allocates nothing.
__thread long t_tid = 0;
__thread int t_inHook = 0;

constexpr int kMaxEarlyThreads = 64;
std::atomic<long> g_early[kMaxEarlyThreads];
std::atomic<int> g_earlyCount{0};
std::atomic<bool> g_watching{false};
std::atomic<long> g_watchedCalls{0};  // on threads Open started
std::atomic<long> g_earlyCalls{0};    // on the others, while watching: the hook works

constexpr int kKeptTraces = 4;
constexpr int kTraceDepth = 24;
void* g_traces[kKeptTraces][kTraceDepth];
std::atomic<int> g_traceDepths[kKeptTraces];

bool startedByOpen() {
    if (t_tid == 0) {
        t_tid = syscall(SYS_gettid);
    }
    const int n = g_earlyCount.load();
    for (int i = 0; i < n; ++i) {
        if (g_early[i].load() == t_tid) {
            return false;
        }
    }
    return true;
}

[[maybe_unused]] void countHeapCall() {  // unused under a sanitizer
    if (!g_watching.load() || t_inHook != 0) {
        return;
    }
    if (!startedByOpen()) {
        g_earlyCalls.fetch_add(1);
        return;
    }
    const long index = g_watchedCalls.fetch_add(1);
    if (index < kKeptTraces) {
        ++t_inHook;
        g_traceDepths[index] = backtrace(g_traces[index], kTraceDepth);
        --t_inHook;
    }
}

}  // namespace

#if KORVEL_HEAP_HOOK
extern "C" void* malloc(size_t size) {
    countHeapCall();
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
    countHeapCall();
    return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
    countHeapCall();
    return __libc_realloc(pointer, size);
}
// free(nullptr) does nothing; any other free sets the thread's malloc state up.
extern "C" void free(void* pointer) {
    if (pointer != nullptr) {
        countHeapCall();
    }
    __libc_free(pointer);
}
#endif

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;
using namespace std::chrono_literals;

constexpr int kBoards = 3;
constexpr int kRounds = 20;  // input changes per board

std::atomic<long> g_inputDocuments[64];  // input-0 event documents per board number

uint32_t word(const unsigned char* bytes, size_t offset) {
    uint32_t value = 0;
    std::memcpy(&value, bytes + offset, 4);
    return value;
}

// A host that keeps nothing: takes every log line (so each change's line is formatted and
// sent) and counts the input documents, without touching the heap.
extern "C" int32_t quietHost(void* requestBytes, void* replyBytes) {
    const auto* request = static_cast<const unsigned char*>(requestBytes);
    auto* reply = static_cast<unsigned char*>(replyBytes);
    const int32_t everything = -1;
    std::memcpy(reply + 8, &everything, 4);
    if (word(request, kRequestService) != kServiceEvent ||
        word(request, kRequestCode) != kCodeDocument) {
        return 0;
    }
    const char* data = nullptr;
    std::memcpy(&data, request + kRequestData, sizeof data);
    const uint32_t length = word(request, 8);
    if (data == nullptr) {
        return 0;
    }
    const char input[] = "<Trigger><Input Number=\"0\"";
    const char device[] = "<Device Number=\"";
    const void* atInput = memmem(data, length, input, sizeof input - 1);
    const auto* atDevice =
        static_cast<const char*>(memmem(data, length, device, sizeof device - 1));
    if (atInput != nullptr && atDevice != nullptr) {
        const int number = std::atoi(atDevice + sizeof device - 1);
        if (number >= 0 && number < 64) {
            g_inputDocuments[number].fetch_add(1);
        }
    }
    return 0;
}

long inputDocuments() {
    long total = 0;
    for (const auto& count : g_inputDocuments) {
        total += count.load();
    }
    return total;
}

bool waitForInputDocuments(long atLeast) {
    return korvel::test::waitUntil([atLeast] { return inputDocuments() >= atLeast; }, 20s, 1ms);
}

void noteEarlyThreads() {
    g_earlyCount = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
        const int i = g_earlyCount.load();
        if (i < kMaxEarlyThreads) {
            g_early[i] = std::atol(entry.path().filename().string().c_str());
            g_earlyCount = i + 1;
        }
    }
}

int threadsStartedByOpen() {
    int count = 0;
    for (const auto& entry : boost::filesystem::directory_iterator("/proc/self/task")) {
        const long tid = std::atol(entry.path().filename().string().c_str());
        bool early = false;
        for (int i = 0; i < g_earlyCount.load(); ++i) {
            early = early || g_early[i].load() == tid;
        }
        count += early ? 0 : 1;
    }
    return count;
}

std::string keptTraces() {
    std::string text;
    const long kept = std::min<long>(g_watchedCalls.load(), kKeptTraces);
    for (long i = 0; i < kept; ++i) {
        char** lines = backtrace_symbols(g_traces[i], g_traceDepths[i].load());
        text += "-- heap call on a thread Open started:\n";
        for (int f = 0; lines != nullptr && f < g_traceDepths[i].load(); ++f) {
            text += std::string(lines[f]) + "\n";
        }
        std::free(lines);
    }
    return text;
}

TEST(ApiThreadHeapTest, ThreadsOpenStartedNeverCallMallocOrFreeFromStartToEnd) {
    if (!KORVEL_HEAP_HOOK) {
        GTEST_SKIP() << "a sanitizer build owns malloc";
    }
    InTempWorkingDirectory workDir;
    std::vector<std::shared_ptr<BoardModel>> models;
    for (int i = 0; i < kBoards; ++i) {
        auto model = BoardModel::extended();
        model->setSerial("HEAP" + std::to_string(i));
        simbus::SimBus::instance().attach("1-" + std::to_string(i + 1), model);
        models.push_back(model);
    }
    HostServiceRecorder recorder;  // the stand-in wants one; the plug-in never calls it
    auto host = std::make_unique<PluginHost>(simPluginPath(), recorder);
    Records load;
    load.input.setPointer(field::kLoadCallback, reinterpret_cast<const void*>(&quietHost));
    host->call(Entry::Load, load);
    host->startEventLoop();
    host->startRead();
    void* frames[4];
    backtrace(frames, 4);  // loads what backtrace needs before anything is watched
    noteEarlyThreads();
    g_watching = true;
    host->open();

    // Every board reports its inputs once at its thread's start.
    ASSERT_TRUE(waitForInputDocuments(kBoards));
    EXPECT_GE(threadsStartedByOpen(), kBoards);
    // Which number each board has: one change each, one board at a time.
    std::vector<int> numbers;
    std::vector<bool> level(kBoards, true);
    for (int i = 0; i < kBoards; ++i) {
        long before[64];
        for (int n = 0; n < 64; ++n) {
            before[n] = g_inputDocuments[n].load();
        }
        const long total = inputDocuments();
        level[i] = !level[i];
        models[i]->setInput(0, level[i]);
        ASSERT_TRUE(waitForInputDocuments(total + 1));
        for (int n = 0; n < 64; ++n) {
            if (g_inputDocuments[n].load() > before[n]) {
                numbers.push_back(n);
            }
        }
        ASSERT_EQ(numbers.size(), static_cast<size_t>(i + 1));
    }
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kBoards; ++i) {
            const long total = inputDocuments();
            level[i] = !level[i];
            models[i]->setInput(0, level[i]);
            ASSERT_TRUE(waitForInputDocuments(total + 1));
        }
    }
    // An output switched on by an order, then off by its release time.
    for (int i = 0; i < kBoards; ++i) {
        const auto rest = models[i]->point(code::Output, 1);
        host->write(outputOrder(numbers[i], 1, 1, 40 + i, nowSeconds(), 0));
        ASSERT_TRUE(korvel::test::waitUntil(
            [&] { return models[i]->point(code::Output, 1) != rest; }, 20s, 1ms));
        host->write(outputOrder(numbers[i], 1, 0, 40 + i, nowSeconds(), 0));
        ASSERT_TRUE(korvel::test::waitUntil(
            [&] { return models[i]->point(code::Output, 1) == rest; }, 20s, 1ms));
    }
    EXPECT_EQ(g_watchedCalls.load(), 0) << "while the boards run\n" << keptTraces();

    host->close();
    host->joinBlockingCalls();
    host->call(Entry::Unload, Records());
    g_watching = false;
    EXPECT_EQ(g_watchedCalls.load(), 0) << "up to the threads' ends\n" << keptTraces();
    EXPECT_GT(g_earlyCalls.load(), 0) << "the counter saw no heap call at all";
    host.reset();
    simbus::SimBus::instance().clear();
}

}  // namespace
}  // namespace korvel::host::testing
