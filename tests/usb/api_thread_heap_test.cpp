// The real korvel.so on the real USB stack: the boards' API threads never call malloc or
// free, from their start to their end. A thread that does even once gets a glibc arena of
// its own (1 MiB of address space on i386); on real boards the HID layer's writes and
// libusb's own submission (its URB calloc) did. Two gadget boards, input changes and an
// output order, a host callback that allocates nothing, and malloc, calloc, realloc and
// free of the whole process counted per thread in this binary. Of the threads Open
// started only libusb's event thread may use the heap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/plugin_test_support.h"
#include "link/board_ids.h"
#include "plugin_host.h"
#include "records.h"
#include "service_recorder.h"
#include "support/heap_counter.h"
#include "support/quiet_host.h"
#include "support/wait_until.h"
#include "usb_rig.h"

namespace {

korvel::test::HeapCallsPerThread<128> g_slots;
std::atomic<bool> g_counting{false};

}  // namespace

void korvel::test::heapCall(bool freeing) {
    if (g_counting.load()) {
        g_slots.count(freeing);
    }
}

namespace korvel::host::testing {
namespace {

using namespace std::chrono_literals;
using korvel::test::threadIds;

std::atomic<long> g_inputDocuments{0};

// Takes every log line, counts the input documents, keeps nothing.
extern "C" int32_t inputCountingHost(void* requestBytes, void* replyBytes) {
    korvel::test::setReplyAnswer(replyBytes, -1);
    if (korvel::test::isInputZeroEvent(korvel::test::documentOf(requestBytes))) {
        g_inputDocuments.fetch_add(1);
    }
    return 0;
}

TEST(ApiThreadHeapOnUsb, OnlyLibusbsEventThreadOfTheThreadsOpenStartedUsesTheHeap) {
    if (!KORVEL_HEAP_HOOK) {
        GTEST_SKIP() << "a sanitizer build owns malloc";
    }
    InTempWorkingDirectory workDir;
    std::vector<std::unique_ptr<usbrig::Gadget>> boards;
    for (int i = 0; i < 2; ++i) {
        boards.push_back(std::make_unique<usbrig::Gadget>(
            usbrig::BoardSetup{"korvel_h" + std::to_string(i), "dummy_udc." + std::to_string(i),
                               "extended", kExtendedBoardProductId, "KV-H-000" + std::to_string(i),
                               "Korvel extended board", false}));
    }
    HostServiceRecorder recorder;  // the stand-in wants one; the plug-in never calls it
    auto host = std::make_unique<PluginHost>(KORVEL_PLUGIN_PATH, recorder);
    Records load;
    load.input.setPointer(field::kLoadCallback, reinterpret_cast<const void*>(&inputCountingHost));
    host->call(Entry::Load, load);
    host->startEventLoop();
    host->startRead();
    const std::vector<long> early = threadIds();
    g_counting = true;
    host->open();
    // Each board reports its inputs once at its thread's start, then every change.
    ASSERT_TRUE(korvel::test::waitUntil([] { return g_inputDocuments.load() >= 2; }, 30s, 5ms));
    bool level = false;
    for (int round = 0; round < 10; ++round) {
        for (auto& board : boards) {
            const long before = g_inputDocuments.load();
            ASSERT_TRUE(board->setInput(0, level));
            ASSERT_TRUE(korvel::test::waitUntil(
                [before] { return g_inputDocuments.load() > before; }, 30s, 5ms));
        }
        level = !level;
    }
    // Every exchange and keep-alive is a HID write; output orders and Close (which gives
    // each watchdog 0) add exchanges that write outputs.
    for (int number = 1; number <= 2; ++number) {
        host->write(outputOrder(number, 1, 1, 50 + number, nowSeconds(), 0));
    }
    host->close();
    host->joinBlockingCalls();
    host->call(Entry::Unload, Records());
    g_counting = false;

    int usedHeap = 0;
    long earlyCalls = 0;
    for (const korvel::test::ThreadHeapCalls& slot : g_slots) {
        const long tid = slot.tid.load();
        if (tid == 0) {
            continue;
        }
        bool wasEarly = false;
        for (long e : early) {
            wasEarly = wasEarly || e == tid;
        }
        if (wasEarly) {
            earlyCalls += slot.calls();
        } else {
            usedHeap += slot.calls() > 0 ? 1 : 0;
        }
    }
    EXPECT_GT(earlyCalls, 0) << "the counter saw no heap call at all";
    // Two API threads and at most the event thread (started by Open, or before by Load).
    EXPECT_LE(usedHeap, 1) << usedHeap << " threads Open started used the heap";
    host.reset();
}

}  // namespace
}  // namespace korvel::host::testing
