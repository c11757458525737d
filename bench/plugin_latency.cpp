// The plug-in's figures in one process: korvel-sim.so loaded by the host stand-in, with
// 1, 10 and 32 boards of the firmware model (extended unless --model says otherwise) on the
// simulated bus. Prints a table and writes CSV files and latency CDF plots (gnuplot) into the
// output directory.
//
//   bench_plugin_latency [--plugin PATH] [--out DIR] [--boards 1,10,32] [--idle SECONDS]
//                        [--rss-minutes M] [--model extended|basic|poe]
//
// Input latency: a board input changes -> its event document reaches the host callback.
// Output latency: Write with an output order -> the board's output changes.
// Release latency: the release time of the order's hold -> the board's output is off.
// Outputs are seen by polling the firmware model every 20 us, so those two figures are
// late by up to one polling interval (about 0.07 ms with the kernel's sleep slack).
// The hops of an output order, from the same samples: "output Write" is the Write call
// itself (parse, and the order applied when it is applied there), "output exchange" the
// board's own record of the state exchange that carried the output (no polling slack),
// "output document" the order's output event document at the host (every sample, in
// whichever order it came relative to the exchange; the share that came first is
// printed).
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "plugin_host.h"
#include "records.h"
#include "service_recorder.h"
#include "simbus/sim_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using boardsim::BoardModel;
using korvel::host::HostRequestRecord;
using korvel::host::HostServiceRecorder;
using korvel::host::PluginHost;
namespace fs = boost::filesystem;
namespace code = boardsim::code;

constexpr int kLatencySamples = 300;
constexpr int kOutputCycles = 200;
constexpr int kIniSections = 10;  // the simulated INI file takes ten boards

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Options {
    std::string plugin = KORVEL_SIM_PLUGIN_PATH;
    std::string out = "bench/results/plugin";
    std::vector<int> boards{1, 10, 32};
    int idleSeconds = 5;
    // 0 leaves out the long memory run.
    int rssMinutes = 0;
    std::string model = "extended";  // or basic, poe
};

// ---- /proc readings ----

std::map<std::string, double> procStatus(const std::string& path) {
    // Maps each field name to the number that follows its colon and drops the unit: "VmRSS: 5120
    // kB" becomes VmRSS -> 5120. Lines whose value does not start with a number, such as the state
    // line, are left out. A file that cannot be opened gives an empty map.
    std::map<std::string, double> values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(colon + 1));
        double value = 0;
        if (rest >> value) {
            values[line.substr(0, colon)] = value;
        }
    }
    return values;
}

// Running totals since the thread began, so a cost over a period is the difference of two
// snapshots.
struct TaskTimes {
    double cpuSeconds = 0;
    double queuedSeconds = 0;  // runnable but waiting for a CPU
    double switches = 0;       // voluntary and involuntary: each is a wake-up or a preemption
};

// Takes a snapshot of every thread of this process, keyed by thread id. run() subtracts two of
// them for the idle figures, and taskIds() uses only the keys.
std::map<int, TaskTimes> taskTimes() {
    std::map<int, TaskTimes> tasks;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        const int tid = std::atoi(entry.path().filename().string().c_str());
        std::ifstream stat((entry.path() / "stat").string());
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The thread name stands in parentheses and may itself hold spaces or parentheses, so the
        // fields are counted from the last closing one.
        const size_t close = text.rfind(')');
        // A thread can end between the directory listing and this read. Its text is then empty, no
        // parenthesis is found, and the thread is skipped.
        if (close == std::string::npos) {
            continue;
        }
        // Skipping the parenthesis and the space makes f[0] the state, field 3 of the stat line.
        // User and system time, fields 14 and 15, are therefore f[11] and f[12], which is why at
        // least 13 entries are needed.
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        std::string word;
        while (fields >> word) {
            f.push_back(word);
        }
        if (f.size() < 13) {
            continue;
        }
        TaskTimes t;
        // schedstat has the run time in nanoseconds; stat only in clock ticks.
        std::ifstream schedstat((entry.path() / "schedstat").string());
        double runNs = -1;
        double queuedNs = 0;
        if (schedstat >> runNs >> queuedNs) {
            t.cpuSeconds = runNs * 1e-9;
            t.queuedSeconds = queuedNs * 1e-9;
        } else {
            // Without schedstat the time comes in whole clock ticks and queuedSeconds stays 0, so
            // the run-queue figure then reads 0 as well.
            t.cpuSeconds =
                static_cast<double>(std::atol(f[11].c_str()) + std::atol(f[12].c_str())) /
                static_cast<double>(ticks);
        }
        const auto status = procStatus((entry.path() / "status").string());
        // The two counters are expected together: only the first is tested, and at() would throw
        // if the second were absent.
        t.switches =
            status.count("voluntary_ctxt_switches") != 0
                ? status.at("voluntary_ctxt_switches") + status.at("nonvoluntary_ctxt_switches")
                : 0;
        tasks[tid] = t;
    }
    return tasks;
}

// run() compares the sets from before and after Open to learn which threads Open started.
std::set<int> taskIds() {
    std::set<int> ids;
    for (const auto& [tid, times] : taskTimes()) {
        ids.insert(tid);
    }
    return ids;
}

// ---- what the host receives ----

// Input-0 event documents per board number, seen on the plug-in's thread.
class InputWatch {
  public:
    void onRecord(const HostRequestRecord& r) {
        if (!r.isDocument() || r.service != korvel::host::kServiceEvent) {
            return;
        }
        if (r.data.find("<Output Number=\"0\"") != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastOutputDocument_ = r.time;
            return;
        }
        const size_t input = r.data.find("<Trigger><Input Number=\"");
        if (input == std::string::npos) {
            return;
        }
        inputDocuments_.fetch_add(1);
        const size_t number = r.data.rfind("<Device Number=\"", input);
        if (number == std::string::npos || r.data.compare(input + 24, 2, "0\"") != 0) {
            return;
        }
        const int device = std::atoi(r.data.c_str() + number + 16);
        std::lock_guard<std::mutex> lock(mutex_);
        Seen& s = seen_[device];
        ++s.count;
        s.last = r.time;
        lastDevice_ = device;
        ++total_;
        cv_.notify_all();
    }
    long total() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }
    long count(int device) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = seen_.find(device);
        return it == seen_.end() ? 0 : it->second.count;
    }
    // Waits until the total passes `before`; the device and time of the last document.
    bool waitTotal(long before, int& device, Clock::time_point& when) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, 3s, [&] { return total_ > before; })) {
            return false;
        }
        device = lastDevice_;
        when = seen_[device].last;
        return true;
    }
    bool waitDevice(int device, long before, Clock::time_point& when) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, 3s, [&] { return seen_[device].count > before; })) {
            return false;
        }
        when = seen_[device].last;
        return true;
    }
    long inputDocuments() const { return inputDocuments_.load(); }
    // When the host last got an output event document of an output 0.
    Clock::time_point lastOutputDocument() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastOutputDocument_;
    }
    // Waits up to 3 s for an output document at or after `since`; its time.
    std::optional<Clock::time_point> waitOutputDocument(Clock::time_point since) const {
        const Clock::time_point deadline = Clock::now() + 3s;
        while (Clock::now() < deadline) {
            const Clock::time_point at = lastOutputDocument();
            if (at >= since) {
                return at;
            }
            std::this_thread::sleep_for(20us);
        }
        return std::nullopt;
    }

  private:
    struct Seen {
        long count = 0;
        Clock::time_point last;
    };
    // Guards the fields below except inputDocuments_, which is atomic so that the loss test can
    // poll it without holding up the plug-in's thread.
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, Seen> seen_;
    int lastDevice_ = 0;
    long total_ = 0;
    Clock::time_point lastOutputDocument_;
    std::atomic<long> inputDocuments_{0};
};

// ---- results ----

struct Results {
    std::ofstream samples;
    std::ofstream summary;
    // Kept in memory across all runs, because plot() draws the board counts of one kind into a
    // single picture.
    std::map<std::string, std::map<int, std::vector<double>>> latencies;  // kind, boards
    // Writes one row to the summary file and the same value to the console.
    void figure(int boards, const std::string& name, double value, const char* unit) {
        summary << boards << "," << name << "," << value << "," << unit << "\n";
        std::printf("  %-44s %12.3f %s\n", name.c_str(), value, unit);
    }
    void latency(int boards, const std::string& kind, const std::vector<double>& values) {
        // Raw samples are written in the order they were measured; only the copy below is sorted.
        for (double v : values) {
            samples << boards << "," << kind << "," << v << "\n";
        }
        latencies[kind][boards] = values;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        if (v.empty()) {
            std::printf("  %-44s no samples\n", kind.c_str());
            return;
        }
        // Picks the sample at index q * size, cut to a whole number and held to the last element.
        // With 200 samples the median is v[100].
        auto at = [&](double q) {
            return v[std::min(v.size() - 1,
                              static_cast<size_t>(q * static_cast<double>(v.size())))];
        };
        std::printf("  %-18s median %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms  (%zu)\n",
                    kind.c_str(), at(0.5), at(0.9), at(0.99), v.back(), v.size());
        // Only the median goes through figure(); the other values are already in the console line
        // above and are added to the summary file alone.
        figure(boards, kind + " median", at(0.5), "ms");
        summary << boards << "," << kind << " p90," << at(0.9) << ",ms\n";
        summary << boards << "," << kind << " p99," << at(0.99) << ",ms\n";
        summary << boards << "," << kind << " max," << v.back() << ",ms\n";
    }
};

// ---- one run ----

struct Board {
    std::shared_ptr<BoardModel> model;
    // Stays 0 until run() finds out, from an input event, which number the plug-in gave this
    // board.
    int number = 0;
    bool input = true;  // raw level of input 0; the model starts open
};

uint16_t outputLevel(const BoardModel& model) {
    return model.point(code::Output, 0).value_or(0);
}

// Time until the board's output 0 leaves `from`, polled; none after 3 s.
std::optional<Clock::time_point> waitOutputChange(const BoardModel& model, uint16_t from) {
    // Returns the time of the poll that saw the change, not of the change itself. The caller
    // passes the level it starts from, so the same function serves switching on and releasing.
    const Clock::time_point deadline = Clock::now() + 3s;
    while (Clock::now() < deadline) {
        if (outputLevel(model) != from) {
            return Clock::now();
        }
        std::this_thread::sleep_for(20us);
    }
    return std::nullopt;
}

// Builds the order that run() writes for output 0 of one board. The time is split into whole
// seconds and the remaining milliseconds; run() passes 0 and 0 to set the output, and a real time
// with alarm 0 to release it.
std::string outputOrder(int device, int alarm, int64_t seconds, int milliseconds) {
    return "<Kalo><Devices ID=\"4390912\"><Device Number=\"" + std::to_string(device) +
           "\"><Trigger><Output Number=\"0\" Time=\"" + std::to_string(seconds) +
           "\" Milliseconds=\"" + std::to_string(milliseconds) + "\" Alarm=\"" +
           std::to_string(alarm) + "\" Action=\"7\"/></Trigger></Device></Devices></Kalo>";
}

void run(const Options& options, int count, Results& results) {
    std::printf("%d board%s\n", count, count == 1 ? "" : "s");
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-bench-%%%%-%%%%");
    fs::create_directories(work);
    const fs::path previous = fs::current_path();
    fs::current_path(work);
    if (count > kIniSections) {
        // A file where the INI directory would be: the INI file cannot be written, and
        // boards keep numbers for the run.
        std::ofstream(work / "usbdio") << "";
    }
    auto& bus = simbus::SimBus::instance();
    bus.clear();
    std::vector<Board> boards(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        boards[static_cast<size_t>(i)].model = options.model == "basic" ? BoardModel::basic()
                                               : options.model == "poe" ? BoardModel::poe()
                                                                        : BoardModel::extended();
        char serial[16];
        std::snprintf(serial, sizeof serial, "B%03d", i);
        boards[static_cast<size_t>(i)].model->setSerial(serial);
        char port[16];
        std::snprintf(port, sizeof port, "1-%d", i + 1);
        bus.attach(port, boards[static_cast<size_t>(i)].model);
    }

    auto watch = std::make_unique<InputWatch>();
    HostServiceRecorder recorder;
    recorder.setRetention(256);  // the stand-in's records must not pass for the plug-in's memory
    std::atomic<bool> statusSeen{false};
    Clock::time_point statusAt;
    recorder.setListener([&](const HostRequestRecord& r) {
        if (!statusSeen.load() && r.isDocument() &&
            r.data.find("MilliSeconds=") != std::string::npos) {
            statusAt = r.time;
            statusSeen = true;
        }
        watch->onRecord(r);
    });

    auto host = std::make_unique<PluginHost>(options.plugin, recorder);
    host->load();
    // The host's two lent threads first: what Open adds is then the boards' own.
    host->startEventLoop();
    host->startRead();
    std::this_thread::sleep_for(100ms);
    const auto before = procStatus("/proc/self/status");
    const std::set<int> tasksBeforeOpen = taskIds();
    const Clock::time_point openStart = Clock::now();
    host->open();
    const Clock::time_point openEnd = Clock::now();
    std::set<int> apiThreads;
    for (int tid : taskIds()) {
        if (tasksBeforeOpen.count(tid) == 0) {
            apiThreads.insert(tid);
        }
    }
    std::this_thread::sleep_for(300ms);  // start reports, first exchanges
    const auto after = procStatus("/proc/self/status");
    const double n = count;
    results.figure(count, "Open (call)", ms(openEnd - openStart), "ms");
    results.figure(count, "Open -> first status report", statusSeen ? ms(statusAt - openStart) : -1,
                   "ms");
    results.figure(count, "RSS per board", (after.at("VmRSS") - before.at("VmRSS")) / n, "KiB");
    results.figure(count, "address space per board", (after.at("VmSize") - before.at("VmSize")) / n,
                   "KiB");
    results.figure(count, "threads started by Open", static_cast<double>(apiThreads.size()), "");
    results.figure(count, "process threads", after.at("Threads"), "");
    results.figure(count, "process RSS", after.at("VmRSS"), "KiB");
    results.figure(count, "process address space", after.at("VmSize"), "KiB");

    // Which number each board got: one input change each, one at a time.
    for (Board& b : boards) {
        const long total = watch->total();
        b.input = !b.input;
        b.model->setInput(0, b.input);
        Clock::time_point when;
        if (!watch->waitTotal(total, b.number, when)) {
            std::fprintf(stderr, "board %s sent no input event\n",
                         b.model->identity().serial.c_str());
            std::exit(1);
        }
    }

    std::mt19937 random(20261224);
    std::uniform_int_distribution<size_t> pick(0, boards.size() - 1);
    std::uniform_int_distribution<int> phase(0, 20000);  // us: across the 10-ms old pass too

    std::vector<double> input;
    for (int i = 0; i < kLatencySamples; ++i) {
        Board& b = boards[pick(random)];
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        const long seen = watch->count(b.number);
        b.input = !b.input;
        const Clock::time_point t0 = Clock::now();
        b.model->setInput(0, b.input);
        Clock::time_point when;
        if (watch->waitDevice(b.number, seen, when)) {
            input.push_back(ms(when - t0));
        } else {
            std::fprintf(stderr, "input change lost\n");
        }
    }
    results.latency(count, "input", input);

    std::vector<double> output;
    std::vector<double> release;
    std::vector<double> ordered;    // Write -> output event document
    std::vector<double> writeCall;  // Write's own duration
    std::vector<double> exchanged;  // Write -> the board's exchange
    int documentFirst = 0;
    std::uniform_int_distribution<int> releaseDelay(20, 120);  // ms
    for (int i = 0; i < kOutputCycles; ++i) {
        Board& b = boards[pick(random)];
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        const uint16_t off = outputLevel(*b.model);
        const std::string order = outputOrder(b.number, 1, 0, 0);
        b.model->clearRecords();
        const Clock::time_point t0 = Clock::now();
        host->write(order);
        const Clock::time_point written = Clock::now();
        const auto on = waitOutputChange(*b.model, off);
        if (!on) {
            std::fprintf(stderr, "output order lost\n");
            continue;
        }
        output.push_back(ms(*on - t0));
        writeCall.push_back(ms(written - t0));
        // The board's record of the exchange that carried the output: the last write
        // exchange before the output was seen.
        std::optional<Clock::time_point> carried;
        for (const boardsim::StateExchange& x : b.model->stateExchanges()) {
            if (x.write && x.when >= t0 && x.when <= *on) {
                carried = x.when;
            }
        }
        if (carried) {
            exchanged.push_back(ms(*carried - t0));
        }
        // The order's own output event document, whether it came before the board's
        // output changed or after.
        if (const auto documented = watch->waitOutputDocument(t0)) {
            ordered.push_back(ms(*documented - t0));
            documentFirst += *documented <= (carried ? *carried : *on) ? 1 : 0;
        } else {
            std::fprintf(stderr, "output document lost\n");
        }
        // The hold ends a little later, at a time in the host's (wall-clock) time base.
        const auto wallNow = std::chrono::system_clock::now();
        const Clock::time_point steadyNow = Clock::now();
        const auto delay = std::chrono::milliseconds(releaseDelay(random));
        const auto releaseWall =
            std::chrono::time_point_cast<std::chrono::milliseconds>(wallNow + delay);
        const Clock::time_point releaseAt = steadyNow + (releaseWall - wallNow);
        const int64_t releaseMs = releaseWall.time_since_epoch().count();
        host->write(outputOrder(b.number, 0, releaseMs / 1000, static_cast<int>(releaseMs % 1000)));
        const auto offAt = waitOutputChange(*b.model, outputLevel(*b.model));
        if (!offAt) {
            std::fprintf(stderr, "release lost\n");
            continue;
        }
        release.push_back(ms(*offAt - releaseAt));
    }
    results.latency(count, "output", output);
    results.latency(count, "release", release);
    results.latency(count, "output document", ordered);
    results.latency(count, "output Write", writeCall);
    results.latency(count, "output exchange", exchanged);
    results.figure(
        count, "output document before the exchange",
        ordered.empty() ? 0 : 100.0 * documentFirst / static_cast<double>(ordered.size()), "%");

    // Idle: nothing changes, nothing is ordered.
    std::this_thread::sleep_for(1s);
    const auto idleBefore = taskTimes();
    const Clock::time_point idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.idleSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - idleStart).count();
    const auto idleAfter = taskTimes();
    double apiCpu = 0, allCpu = 0, apiQueued = 0;
    double apiSwitches = 0, allSwitches = 0;
    for (const auto& [tid, t] : idleAfter) {
        auto was = idleBefore.find(tid);
        if (was == idleBefore.end()) {
            continue;
        }
        const double cpu = t.cpuSeconds - was->second.cpuSeconds;
        const double sw = t.switches - was->second.switches;
        allCpu += cpu;
        allSwitches += sw;
        if (apiThreads.count(tid) != 0) {
            apiCpu += cpu;
            apiSwitches += sw;
            apiQueued += t.queuedSeconds - was->second.queuedSeconds;
        }
    }
    results.figure(count, "idle CPU per board, API threads", apiCpu / n / wall * 1000, "ms/s");
    results.figure(count, "idle CPU per board, whole process", allCpu / n / wall * 1000, "ms/s");
    results.figure(count, "idle CPU, whole process", allCpu / wall * 100, "% of a core");
    results.figure(count, "idle wake-ups per board, API threads", apiSwitches / n / wall, "/s");
    results.figure(count, "idle wake-ups per board, whole process", allSwitches / n / wall, "/s");
    // How long a woken API thread waited for a CPU: the floor under every latency here.
    results.figure(count, "run-queue wait per API thread wake-up",
                   apiSwitches > 0 ? apiQueued * 1000 / apiSwitches : 0, "ms");

    if (options.rssMinutes > 0) {
        std::ofstream rss(fs::path(options.out) / ("rss-" + std::to_string(count) + ".csv"));
        rss << "seconds,rss_kib\n";
        const Clock::time_point start = Clock::now();
        for (int s = 0; s <= options.rssMinutes * 60; s += 10) {
            std::this_thread::sleep_until(start + std::chrono::seconds(s));
            rss << s << "," << procStatus("/proc/self/status").at("VmRSS") << "\n";
        }
        const double grown = procStatus("/proc/self/status").at("VmRSS") - after.at("VmRSS");
        results.figure(count, "RSS growth over the idle run", grown, "KiB");
    }

    // Input events per second without loss: every board toggles its inputs at a rate, for
    // one second per rate, until events go missing.
    double lossless = 0;
    for (int rate : {100, 200, 500, 1000, 2000, 5000, 10000}) {
        const long documentsBefore = watch->inputDocuments();
        const auto step = std::chrono::nanoseconds(1000000000 / rate);
        long toggles = 0;
        std::vector<std::array<bool, 8>> levels(boards.size());
        for (size_t i = 0; i < boards.size(); ++i) {
            for (size_t k = 0; k < 8; ++k) {
                levels[i][k] = *boards[i].model->point(code::Input, k) != 0;
            }
        }
        const Clock::time_point start = Clock::now();
        for (int tick = 0; tick < rate; ++tick) {
            std::this_thread::sleep_until(start + tick * step);
            const size_t k = static_cast<size_t>(tick % 8);
            for (size_t i = 0; i < boards.size(); ++i) {
                levels[i][k] = !levels[i][k];
                boards[i].model->setInput(k, levels[i][k]);
                ++toggles;
            }
        }
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        // Quiet until nothing more arrives.
        long last = -1;
        while (watch->inputDocuments() != last) {
            last = watch->inputDocuments();
            std::this_thread::sleep_for(300ms);
        }
        const long delivered = watch->inputDocuments() - documentsBefore;
        std::printf("  %6d changes/s per board: %ld of %ld delivered in %.2f s\n", rate, delivered,
                    toggles, took);
        if (delivered < toggles) {
            break;
        }
        lossless = static_cast<double>(toggles) / took;
        for (Board& b : boards) {
            b.input = b.model->point(code::Input, 0).value_or(1) != 0;
        }
    }
    results.figure(count, "input events/s without loss, all boards", lossless, "/s");

    const Clock::time_point closeStart = Clock::now();
    host->close();
    const Clock::time_point closeEnd = Clock::now();
    host->joinBlockingCalls();
    const Clock::time_point unloadStart = Clock::now();
    host->call(korvel::host::Entry::Unload, korvel::host::Records());
    const Clock::time_point unloadEnd = Clock::now();
    results.figure(count, "Close", ms(closeEnd - closeStart), "ms");
    results.figure(count, "Unload", ms(unloadEnd - unloadStart), "ms");
    results.figure(count, "Close + Unload", ms(closeEnd - closeStart) + ms(unloadEnd - unloadStart),
                   "ms");
    host.reset();
    recorder.setListener(nullptr);
    bus.clear();
    fs::current_path(previous);
    boost::system::error_code ec;
    fs::remove_all(work, ec);
}

// One CDF per latency kind, a line per board count. The script names its files relative
// to the output directory, where gnuplot runs: no path of this machine is kept in it.
void plot(const Options& options, const Results& results) {
    const fs::path out(options.out);
    std::ofstream script((out / "plot.gp").string());
    script << "set terminal pngcairo size 800,500\nset datafile separator ','\n"
              "set ylabel 'fraction of samples'\nset key bottom right\nset grid\n";
    for (const auto& [kind, byBoards] : results.latencies) {
        std::string plots;
        std::string name = kind;
        std::replace(name.begin(), name.end(), ' ', '-');
        for (const auto& [boards, values] : byBoards) {
            std::vector<double> v = values;
            std::sort(v.begin(), v.end());
            const std::string data = "cdf-" + name + "-" + std::to_string(boards) + ".csv";
            std::ofstream f((out / data).string());
            for (size_t i = 0; i < v.size(); ++i) {
                f << v[i] << "," << static_cast<double>(i + 1) / static_cast<double>(v.size())
                  << "\n";
            }
            plots += (plots.empty() ? "" : ", ") + std::string("'") + data +
                     "' using 1:2 with steps title '" + std::to_string(boards) + " board" +
                     (boards == 1 ? "" : "s") + "'";
        }
        script << "set output 'cdf-" << name << ".png'\n"
               << "set title 'korvel-sim.so, " << kind << " latency (CDF)'\n"
               << "set xlabel 'ms'\nplot " << plots << "\n";
    }
    script.close();
    const std::string command = "cd '" + out.string() + "' && gnuplot plot.gp";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "gnuplot failed; the CSV files are in %s\n", options.out.c_str());
    }
}

Options parse(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs of key and value, so a last key without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--plugin") {
            o.plugin = value;
        } else if (key == "--out") {
            o.out = value;
        } else if (key == "--boards") {
            // A given list replaces the default counts instead of adding to them.
            o.boards.clear();
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                o.boards.push_back(std::atoi(item.c_str()));
            }
        } else if (key == "--idle") {
            o.idleSeconds = std::atoi(value.c_str());
        } else if (key == "--model") {
            // Not checked here: run() builds the extended model for any text other than basic or
            // poe.
            o.model = value;
        } else if (key == "--rss-minutes") {
            o.rssMinutes = std::atoi(value.c_str());
        } else {
            std::fprintf(stderr, "unknown option %s\n", key.c_str());
            std::exit(2);
        }
    }
    // Resolved now, against the directory the user started in, because run() changes the current
    // directory before it loads the plug-in.
    o.out = fs::absolute(o.out).string();
    o.plugin = fs::absolute(o.plugin).string();
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    fs::create_directories(options.out);
    Results results;
    // Both files are opened once and stay open over all board counts; the first column tells the
    // runs apart.
    results.samples.open((fs::path(options.out) / "samples.csv").string());
    results.samples << "boards,kind,ms\n";
    results.summary.open((fs::path(options.out) / "summary.csv").string());
    results.summary << "boards,figure,value,unit\n";
    std::printf("plug-in %s\n", options.plugin.c_str());
    // The runs share one process, so each takes its own readings before Open instead of relying on
    // a fresh start.
    for (int count : options.boards) {
        run(options, count, results);
    }
    results.samples.close();
    results.summary.close();
    plot(options, results);
    std::printf("results in %s\n", options.out.c_str());
    return 0;
}
