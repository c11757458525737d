// Heap allocations and time per status report document: korvel-sim.so under the host
// stand-in, boards of one model on the simulated bus, the host polling through Write. A
// poll that finds the registry free is answered on the caller's thread before Write
// returns, so the document's cost is a poll's Write less a Write of the same command
// without the poll (the parse and the rest), alternated call by call. malloc, calloc
// and realloc of the whole process go through a counter here; what the host callback
// does is not counted, nor a sample whose report went by the event loop instead.
//
//   bench_status_document [--plugin PATH] [--boards N] [--model extended|basic|poe]
//                         [--polls N]
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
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
#include "support/percentile.h"
#include "support/quiet_host.h"

namespace {

// Plain thread-local words: reading them allocates nothing.
__thread unsigned long t_allocations = 0;
__thread int t_inHost = 0;
__thread bool t_polling = false;  // the bench's own thread, inside a counted Write

}  // namespace

void korvel::test::heapCall(bool freeing) {
    if (!freeing && t_inHost == 0) {
        ++t_allocations;
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boardsim::BoardModel;
using korvel::host::PluginHost;
namespace fs = boost::filesystem;

constexpr int kWarmUp = 50;  // per kind of call: the kept texts reach their size
constexpr int kIniSections = 10;

std::atomic<long> g_reportsHere{0};  // status reports at the callback inside a counted Write
std::atomic<long> g_reportsElsewhere{0};
std::atomic<size_t> g_reportBytes{0};

// The host: takes every log line (threshold -1) and every document without a copy.
extern "C" int32_t benchHost(void* requestBytes, void* replyBytes) {
    ++t_inHost;
    korvel::test::setReplyAnswer(replyBytes, korvel::test::isLogLevelQuery(requestBytes) ? -1 : 0);
    const korvel::test::DocumentText document = korvel::test::documentOf(requestBytes);
    if (document.startsWith("<?xml ?><Kalo Delta=\"0\">")) {
        (t_polling ? g_reportsHere : g_reportsElsewhere).fetch_add(1);
        g_reportBytes = document.length;
    }
    --t_inHost;
    return 0;
}

struct Options {
    std::string plugin = KORVEL_SIM_PLUGIN_PATH;
    int boards = 10;
    std::string model = "extended";
    int polls = 2000;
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
        } else if (key == "--model") {
            o.model = value;
        } else if (key == "--polls") {
            o.polls = std::atoi(value);
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    if (o.boards < 1 || o.boards > 60 || o.polls < 1 ||
        (o.model != "extended" && o.model != "basic" && o.model != "poe")) {
        std::fprintf(stderr, "--boards takes 1 to 60, --model extended, basic or poe\n");
        std::exit(2);
    }
    return o;
}

std::shared_ptr<BoardModel> makeModel(const std::string& name) {
    if (name == "basic") {
        return BoardModel::basic();
    }
    return name == "poe" ? BoardModel::poe() : BoardModel::extended();
}

using WriteEntry = int32_t (*)(void*, void*);

// A Write's records for a host command, made once: building them allocates.
struct Command {
    std::string text;
    korvel::host::Records records;
    explicit Command(std::string t) : text(std::move(t)) {
        namespace field = korvel::host::field;
        records.input.setByte(field::kWriteRefuse, 0);
        records.input.setWord(field::kWriteLength, static_cast<uint32_t>(text.size()));
        records.input.setPointer(field::kWriteData, text.data());
        records.input.setWord(field::kWriteModule, korvel::host::kModuleId);
        records.input.setWord(field::kWriteService, korvel::host::kServiceEvent);
    }
};

struct Samples {
    std::vector<double> ms;
    unsigned long allocations = 0;
    long counted = 0;
};

// One Write; counted when it is past the warm-up and, for a poll, its report came on
// this thread before Write returned.
void sample(WriteEntry write, Command& command, bool poll, bool counted, Samples& into) {
    const long before = g_reportsHere.load();
    const unsigned long allocations = t_allocations;
    t_polling = true;
    const Clock::time_point start = Clock::now();
    write(command.records.input.data(), command.records.output.data());
    const Clock::time_point end = Clock::now();
    t_polling = false;
    const unsigned long made = t_allocations - allocations;
    if (!counted || (poll && g_reportsHere.load() != before + 1)) {
        return;
    }
    into.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    into.allocations += made;
    ++into.counted;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    korvel::test::sayWhenNotCounting();
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-status-%%%%-%%%%");
    fs::create_directories(work);
    fs::current_path(work);
    if (options.boards > kIniSections) {
        std::ofstream(work / "usbdio") << "";  // no INI file: boards keep numbers for the run
    }
    auto& bus = simbus::SimBus::instance();
    std::vector<std::shared_ptr<BoardModel>> models;
    for (int i = 0; i < options.boards; ++i) {
        auto model = makeModel(options.model);
        char text[16];
        std::snprintf(text, sizeof text, "S%03d", i);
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
    host->open();
    std::this_thread::sleep_for(300ms);

    void* library = dlopen(options.plugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto write = library ? reinterpret_cast<WriteEntry>(dlsym(library, "Write")) : nullptr;
    if (write == nullptr) {
        std::fprintf(stderr, "no Write in %s\n", options.plugin.c_str());
        return 1;
    }
    Command poll("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    Command plain("<Kalo><Devices ID=\"4390912\" Poll=\"0\"/></Kalo>");
    Samples polled;
    Samples unpolled;
    g_reportsElsewhere = 0;  // Open's own report
    for (int i = 0; i < kWarmUp + options.polls; ++i) {
        const bool counted = i >= kWarmUp;
        sample(write, poll, true, counted, polled);
        sample(write, plain, false, counted, unpolled);
    }
    const auto perCall = [](const Samples& s) {
        return s.counted > 0 ? static_cast<double>(s.allocations) / static_cast<double>(s.counted)
                             : -1.0;
    };
    const double pollMedian = korvel::test::percentile(polled.ms, 0.5);
    const double plainMedian = korvel::test::percentile(unpolled.ms, 0.5);
    std::printf(
        "boards %d (%s), %d polls, status report %zu bytes; %ld of the reports came "
        "on the polling thread, %ld by the event loop\n",
        options.boards, options.model.c_str(), options.polls, g_reportBytes.load(), polled.counted,
        g_reportsElsewhere.load());
    std::printf("  %-46s %10.3f\n", "heap allocations per Write with the poll", perCall(polled));
    std::printf("  %-46s %10.3f\n", "heap allocations per Write without it", perCall(unpolled));
    std::printf("  %-46s %10.3f\n", "  per status report document (the difference)",
                perCall(polled) - perCall(unpolled));
    std::printf("  %-46s %10.4f / %.4f ms\n", "Write with the poll, median / p90", pollMedian,
                korvel::test::percentile(polled.ms, 0.9));
    std::printf("  %-46s %10.4f / %.4f ms\n", "Write without it, median / p90", plainMedian,
                korvel::test::percentile(unpolled.ms, 0.9));
    std::printf("  %-46s %10.4f ms\n", "  per status report document (medians' difference)",
                pollMedian - plainMedian);
    dlclose(library);
    host->close();
    host->joinBlockingCalls();
    host->call(korvel::host::Entry::Unload, korvel::host::Records());
    host.reset();
    bus.clear();
    fs::current_path(fs::temp_directory_path());
    boost::system::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
