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
#include "support/heap_counter.h"
#include "support/quiet_host.h"
#include "support/wait_until.h"

namespace {

using korvel::test::EarlyThreads;

// Plain thread-local word of the executable: static TLS, reading it allocates nothing.
__thread int t_inHook = 0;

EarlyThreads<64> g_early;
std::atomic<bool> g_watching{false};
std::atomic<long> g_watchedCalls{0};  // on threads Open started
std::atomic<long> g_earlyCalls{0};    // on the others, while watching: the hook works

constexpr int kKeptTraces = 4;
constexpr int kTraceDepth = 24;
void* g_traces[kKeptTraces][kTraceDepth];
std::atomic<int> g_traceDepths[kKeptTraces];

}  // namespace

void korvel::test::heapCall(bool) {
    if (!g_watching.load() || t_inHook != 0) {
        return;
    }
    if (g_early.contains(threadId())) {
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

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;
using namespace std::chrono_literals;

constexpr int kBoards = 3;
constexpr int kRounds = 20;  // input changes per board

std::atomic<long> (&g_inputDocuments)[64] = korvel::test::g_inputZeroDocuments;  // per board
using korvel::test::quietHost;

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

int threadsStartedByOpen() {
    int count = 0;
    for (const long tid : korvel::test::threadIds()) {
        count += g_early.contains(tid) ? 0 : 1;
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
    g_early.note();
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
