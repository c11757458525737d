// Heap allocations on the boards' API threads per input event, and the address space a
// board costs, with a host callback that does not allocate: korvel-sim.so under the host
// stand-in, boards of the firmware model on the simulated bus. malloc, calloc, realloc
// and free of the whole process go through a counter here (the plug-in's operator new
// calls malloc); what the host callback itself does is not counted, and what the board
// simulator does on the API thread (it answers inside hid_write) is counted apart. A
// thread that calls malloc or free even once gets a glibc arena of its own (1 MiB of
// address space on i386): the count of threads Open started that used the heap at all is
// what the address space follows. Run one board count per process: glibc's arenas, once
// made, stay for the life of the process.
//
//   bench_api_thread_alloc [--plugin PATH] [--boards N] [--events PER_BOARD]
//                          [--log-threshold T] [--trace 1]
//
// --log-threshold is what the host answers to log level queries: -1 (the default) takes
// every line, so the API thread's level-0 line of each change is formatted and sent.
// --trace 1 prints a backtrace of every allocation and free on a thread that Open started,
// the simulator's included.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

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

#include "boardsim/board_model.h"
#include "plugin_host.h"
#include "records.h"
#include "service_recorder.h"
#include "simbus/sim_bus.h"
#include "support/heap_counter.h"
#include "support/quiet_host.h"

namespace {

// Plain thread-local words: reading them allocates nothing.
__thread unsigned long t_allocations = 0;
__thread int t_inHost = 0;
__thread unsigned long t_atLastEvent = 0;
__thread unsigned long t_frees = 0;
__thread unsigned long t_freesAtLastEvent = 0;
__thread int t_eventsSeen = 0;
__thread int t_usedHeap = 0;

korvel::test::EarlyThreads<64> g_early;  // before Open: the bench's own, the host's lent ones
std::atomic<bool> g_openStarted{false};
std::atomic<bool> g_trace{false};
std::atomic<long> g_openedThreadAllocations{0};  // threads Open started, from their start
std::atomic<long> g_openedThreadFrees{0};
std::atomic<long> g_threadsUsingHeap{0};  // threads Open started that called malloc or free

bool startedByOpen() {
    return g_openStarted.load() && !g_early.contains(korvel::test::threadId());
}

std::atomic<long> g_simulatorAllocations{0};  // on API threads, inside the board simulator
std::atomic<long> g_simulatorFrees{0};

// True when a caller up the stack is the simulated bus or board, not the plug-in.
bool inSimulator() {
    void* frames[32];
    const int n = backtrace(frames, 32);
    for (int i = 2; i < n; ++i) {
        Dl_info info;
        if (dladdr(frames[i], &info) != 0 && info.dli_fname != nullptr &&
            std::strstr(info.dli_fname, "simbus") != nullptr) {
            return true;
        }
    }
    return false;
}

void trace(const char* what) {
    if (!g_trace.load()) {
        return;
    }
    ++t_inHost;
    void* frames[24];
    const int n = backtrace(frames, 24);
    (void)!write(2, what, std::strlen(what));
    backtrace_symbols_fd(frames, n, 2);
    --t_inHost;
}

}  // namespace

void korvel::test::heapCall(bool freeing) {
    if (t_inHost != 0) {
        return;
    }
    const bool opened = startedByOpen();
    if (opened && t_usedHeap == 0) {
        t_usedHeap = 1;
        g_threadsUsingHeap.fetch_add(1);
    }
    if (opened) {
        ++t_inHost;
        const bool simulator = inSimulator();
        --t_inHost;
        if (simulator) {
            (freeing ? g_simulatorFrees : g_simulatorAllocations).fetch_add(1);
            trace(freeing ? "-- free by the simulator on a thread Open started:\n"
                          : "-- allocation by the simulator on a thread Open started:\n");
            return;
        }
    }
    if (freeing) {
        ++t_frees;
        if (opened) {
            g_openedThreadFrees.fetch_add(1);
            trace("-- free on a thread Open started:\n");
        }
        return;
    }
    ++t_allocations;
    if (opened) {
        g_openedThreadAllocations.fetch_add(1);
        trace("-- allocation on a thread Open started:\n");
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boardsim::BoardModel;
using korvel::host::PluginHost;
namespace fs = boost::filesystem;

constexpr int kWarmUpEvents = 20;  // per API thread: buffers reach their size
constexpr int kIniSections = 10;

std::atomic<int32_t> g_threshold{-1};
std::atomic<long> g_inputEvents{0};       // counted events (after the warm-up)
std::atomic<long> g_eventAllocations{0};  // on API threads, between counted events
std::atomic<long> g_eventFrees{0};
std::atomic<long> g_documents{0};
std::atomic<long> g_seen[64];  // input-0 documents per board number

// The host: answers log level queries, takes everything else without a copy.
extern "C" int32_t benchHost(void* requestBytes, void* replyBytes) {
    ++t_inHost;
    korvel::test::setReplyAnswer(
        replyBytes, korvel::test::isLogLevelQuery(requestBytes) ? g_threshold.load() : 0);
    const korvel::test::DocumentText document = korvel::test::documentOf(requestBytes);
    if (document.data != nullptr) {
        g_documents.fetch_add(1);
        const int number = korvel::test::inputZeroBoard(document);  // -1: not input 0
        if (number >= 0) {
            if (t_eventsSeen >= kWarmUpEvents) {
                g_eventAllocations.fetch_add(static_cast<long>(t_allocations - t_atLastEvent));
                g_eventFrees.fetch_add(static_cast<long>(t_frees - t_freesAtLastEvent));
                g_inputEvents.fetch_add(1);
            }
            ++t_eventsSeen;
            t_atLastEvent = t_allocations;
            t_freesAtLastEvent = t_frees;
            if (number < 64) {
                g_seen[number].fetch_add(1);
            }
        }
    }
    --t_inHost;
    return 0;
}

struct Options {
    std::string plugin = KORVEL_SIM_PLUGIN_PATH;
    int boards = 1;
    int events = 200;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--plugin") {
            o.plugin = fs::absolute(value).string();
        } else if (key == "--boards") {
            o.boards = std::atoi(value);
        } else if (key == "--events") {
            o.events = std::atoi(value);
        } else if (key == "--trace") {
            g_trace = std::atoi(value) != 0;
        } else if (key == "--log-threshold") {
            g_threshold = std::atoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    if (o.boards < 1 || o.boards > 60) {
        std::fprintf(stderr, "--boards takes 1 to 60\n");
        std::exit(2);
    }
    return o;
}

bool waitSeen(int number, long before) {
    const Clock::time_point deadline = Clock::now() + 3s;
    while (g_seen[number].load() <= before) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(50us);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    korvel::test::sayWhenNotCounting();
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-alloc-%%%%-%%%%");
    fs::create_directories(work);
    fs::current_path(work);
    if (options.boards > kIniSections) {
        std::ofstream(work / "usbdio") << "";  // no INI file: boards keep numbers for the run
    }
    auto& bus = simbus::SimBus::instance();
    std::vector<std::shared_ptr<BoardModel>> models;
    for (int i = 0; i < options.boards; ++i) {
        auto model = BoardModel::extended();
        char text[16];
        std::snprintf(text, sizeof text, "A%03d", i);
        model->setSerial(text);
        std::snprintf(text, sizeof text, "1-%d", i + 1);
        bus.attach(text, model);
        models.push_back(model);
    }
    korvel::host::HostServiceRecorder recorder;  // PluginHost wants one; the plug-in never calls it
    auto host = std::make_unique<PluginHost>(options.plugin, recorder);
    korvel::host::Records load;
    load.input.setPointer(korvel::host::field::kLoadCallback,
                          reinterpret_cast<const void*>(&benchHost));
    host->call(korvel::host::Entry::Load, load);
    host->startEventLoop();
    host->startRead();
    std::this_thread::sleep_for(100ms);
    {
        void* frames[4];
        backtrace(frames, 4);  // loads what backtrace needs before any thread counts
        g_early.note();
    }
    const long sizeBefore = korvel::test::statusKib("VmSize");
    const long rssBefore = korvel::test::statusKib("VmRSS");
    g_openStarted = true;
    host->open();
    std::this_thread::sleep_for(300ms);

    // Which number each board has: one change each, one board at a time.
    std::vector<int> numbers;
    std::vector<bool> level(models.size(), true);
    for (size_t i = 0; i < models.size(); ++i) {
        long before[64];
        for (int n = 0; n < 64; ++n) {
            before[n] = g_seen[n].load();
        }
        level[i] = !level[i];
        models[i]->setInput(0, level[i]);
        int found = -1;
        const Clock::time_point deadline = Clock::now() + 3s;
        while (found < 0 && Clock::now() < deadline) {
            for (int n = 0; n < 64 && found < 0; ++n) {
                if (g_seen[n].load() > before[n]) {
                    found = n;
                }
            }
            std::this_thread::sleep_for(100us);
        }
        if (found < 0) {
            std::fprintf(stderr, "board %zu sent no input event\n", i);
            return 1;
        }
        numbers.push_back(found);
    }
    // Every board in turn, one change at a time, each waited for.
    const int rounds = kWarmUpEvents + options.events;
    for (int r = 0; r < rounds; ++r) {
        for (size_t i = 0; i < models.size(); ++i) {
            const long before = g_seen[numbers[i]].load();
            level[i] = !level[i];
            models[i]->setInput(0, level[i]);
            if (!waitSeen(numbers[i], before)) {
                std::fprintf(stderr, "input change lost\n");
                return 1;
            }
        }
    }
    std::this_thread::sleep_for(200ms);
    const long sizeAfter = korvel::test::statusKib("VmSize");
    const long rssAfter = korvel::test::statusKib("VmRSS");
    const double events = static_cast<double>(g_inputEvents.load());
    std::printf("boards %d, log threshold %d, %ld counted input events\n", options.boards,
                g_threshold.load(), g_inputEvents.load());
    std::printf("  %-44s %12.3f\n", "heap allocations per input event, API thread",
                events > 0 ? static_cast<double>(g_eventAllocations.load()) / events : -1.0);
    std::printf("  %-44s %12.3f\n", "frees per input event, API thread",
                events > 0 ? static_cast<double>(g_eventFrees.load()) / events : -1.0);
    std::printf("  %-44s %12ld\n", "heap allocations, threads Open started",
                g_openedThreadAllocations.load());
    std::printf("  %-44s %12ld\n", "  and in the board simulator on them",
                g_simulatorAllocations.load());
    std::printf("  %-44s %12ld\n", "frees, threads Open started", g_openedThreadFrees.load());
    std::printf("  %-44s %12ld\n", "  and in the board simulator on them", g_simulatorFrees.load());
    std::printf("  %-44s %12ld\n", "threads Open started that used the heap",
                g_threadsUsingHeap.load());
    std::printf("  %-44s %12.1f KiB\n", "address space per board",
                static_cast<double>(sizeAfter - sizeBefore) / options.boards);
    std::printf("  %-44s %12.1f KiB\n", "RSS per board",
                static_cast<double>(rssAfter - rssBefore) / options.boards);
    host->close();
    host->joinBlockingCalls();
    host->call(korvel::host::Entry::Unload, korvel::host::Records());
    host.reset();
    std::printf("  through Close and Unload, the threads' ends included:\n");
    std::printf("  %-44s %12ld\n", "heap allocations, threads Open started",
                g_openedThreadAllocations.load());
    std::printf("  %-44s %12ld\n", "frees, threads Open started", g_openedThreadFrees.load());
    std::printf("  %-44s %12ld\n", "  allocations and frees in the simulator on them",
                g_simulatorAllocations.load() + g_simulatorFrees.load());
    std::printf("  %-44s %12ld\n", "threads Open started that used the heap",
                g_threadsUsingHeap.load());
    bus.clear();
    fs::current_path(fs::temp_directory_path());
    boost::system::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
