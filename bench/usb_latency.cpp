// Latency on a real kernel USB stack, in the test VM (bench/run-vm-latency.sh), of three
// clients of one gadget board, in interleaved rounds in one run:
//   floor   - raw libusb: the interrupt IN endpoint read with libusb_interrupt_transfer, the
//             state report written to the interrupt OUT endpoint;
//   hidapi  - Debian's hidapi, libusb backend, hid_read_timeout and hid_write;
//   plug-in - the real korvel.so under the host stand-in: the event document reaches the
//             host callback; a host command through Write switches an output.
// The readers take turns in rounds (see the test below).
// Input: a sample starts when the control command that changes the board's input 0 is sent
// to the gadget process, at a random phase, and ends when the reader has the change; the
// command's own trip is in every reader's figure alike.
// Output: a sample starts just before the client's write that switches output 0 (the relay)
// on, at a random phase, and ends when the gadget read the output report that changed it
// (its "await" command; both sides read the same steady clock). The output is switched back
// off, untimed, between samples.
//
// Writes samples.csv and summary.csv (input), samples-output.csv and summary-output.csv
// into KORVEL_BENCH_OUT (in the build directory). KORVEL_BENCH_PLUGIN in the environment
// names another korvel.so for the plug-in reader (an older build, to compare).
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "boardsim/firmware_crc.h"
#include "boardsim/point_image.h"
#include "link/board_ids.h"
#include "plugin_host.h"
#include "records.h"
#include "service_recorder.h"
#include "usb_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The level of input 0 as the last report showed it, with the time it arrived.
class LevelWatch {
  public:
    void saw(int level, Clock::time_point when) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (level != level_) {
            level_ = level;
            changedAt_ = when;
            ++changes_;
            cv_.notify_all();
        }
    }
    long changes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return changes_;
    }
    std::optional<Clock::time_point> waitChange(long before) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, 10s, [&] { return changes_ > before; })) {
            return std::nullopt;
        }
        return changedAt_;
    }
    std::optional<Clock::time_point> waitLevel(int level) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, 10s, [&] { return level_ == level; })) {
            return std::nullopt;
        }
        return changedAt_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int level_ = -1;
    long changes_ = 0;
    Clock::time_point changedAt_;
};

// An extended input report of window 0 carries input 0 in bit 0 of byte 7.
void takeReport(const unsigned char* data, int length, LevelWatch& watch) {
    if (length >= 8 && data[0] == 0xAA && data[1] == 7 && data[5] == 0 && data[6] == 0) {
        watch.saw(data[7] & 1, Clock::now());
    }
}

// Samples of one reader: the input toggles at random phases.
using Seen = std::function<std::optional<Clock::time_point>(long changesBefore, int level)>;

std::vector<double> sample(korvel::usbrig::Gadget& board, int count, LevelWatch& watch,
                           const Seen& seen) {
    std::mt19937 random(20261224);
    std::uniform_int_distribution<int> phase(0, 20000);  // us
    std::vector<double> out;
    int level = 1;  // inputs rest at 1
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        level = 1 - level;
        const long before = watch.changes();
        const Clock::time_point t0 = Clock::now();
        if (!board.setInput(0, level != 0)) {
            std::fprintf(stderr, "gadget refused the input\n");
            continue;
        }
        const auto when = seen(before, level);
        if (!when) {
            std::fprintf(stderr, "input change lost\n");
            continue;
        }
        out.push_back(ms(*when - t0));
    }
    return out;
}

// Output 0 of the host is the relay, point 0 of list 1.
constexpr uint8_t kRelayList = 1;
// The output goal is a p99 per round: twice the input's samples, so that a round's p99 is
// not its largest sample (with the default 60, the second largest of 120).
constexpr int kOutputSamplesPerInput = 2;

// The board's output report reached the gadget: the answer of its "await" command, which
// waits for a change of the relay later than `after`.
std::optional<Clock::time_point> outputSeen(korvel::usbrig::Gadget& board,
                                            Clock::time_point after) {
    const long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(after.time_since_epoch()).count();
    const std::string answer =
        board.command("await " + std::to_string(kRelayList) + " 0 " + std::to_string(ns));
    int level = 0;
    long long when = 0;
    if (std::sscanf(answer.c_str(), "ok %d %lld", &level, &when) != 2) {
        std::fprintf(stderr, "gadget saw no output change: %s\n", answer.c_str());
        return std::nullopt;
    }
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(when)));
}

// Samples of one writer: `write(true)` switches the relay on, timed, at a random phase;
// `write(false)` switches it off again, untimed.
std::vector<double> sampleOutput(korvel::usbrig::Gadget& board, int count,
                                 const std::function<bool(bool on)>& write) {
    std::mt19937 random(20261225);
    std::uniform_int_distribution<int> phase(0, 20000);  // us
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::microseconds(phase(random)));
        const Clock::time_point t0 = Clock::now();
        if (!write(true)) {
            std::fprintf(stderr, "output write failed\n");
            continue;
        }
        const auto on = outputSeen(board, t0);
        const Clock::time_point t1 = Clock::now();
        if (on) {
            out.push_back(ms(*on - t0));
        }
        if (!write(false) || !outputSeen(board, t1)) {
            std::fprintf(stderr, "output not switched back\n");
        }
    }
    return out;
}

// The state report of the board the way the floor writes it: command 6, write flag 1,
// window 0, the relay off its rest level (raw 1) when on, and every other writable point at
// its rest level.
class StateWriter {
  public:
    explicit StateWriter(const std::string& model) {
        const auto board = model == "poe"     ? boardsim::BoardModel::poe()
                           : model == "basic" ? boardsim::BoardModel::basic()
                                              : boardsim::BoardModel::extended();
        image_.build(board->layout(), board->protocol() == boardsim::Protocol::Extended);
    }
    // The 64 message bytes.
    std::array<uint8_t, 64> message(bool relayOn) {
        bool changed = false;
        image_.set(kRelayList, 0, relayOn ? 0 : 1, changed);
        std::array<uint8_t, 64> m{};
        m[0] = 0xAA;
        m[1] = 6;
        m[4] = 1;
        image_.copyOut(0, &m[7], 56);
        m[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(m.data(), 63));
        return m;
    }

  private:
    boardsim::PointImage image_;
};

struct Figures {
    std::vector<double> input;
    std::vector<double> output;
    std::vector<double> documented;  // plug-in: Write -> the order's output event document
};

Figures floorReader(korvel::usbrig::Gadget& board, int count) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return {};
    }
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(context, korvel::kBoardVendorId, board.setup().productId);
    Figures out;
    if (handle != nullptr) {
        libusb_set_auto_detach_kernel_driver(handle, 1);
        if (libusb_claim_interface(handle, 0) == 0) {
            LevelWatch watch;
            std::atomic<bool> stop{false};
            std::thread reader([&] {
                unsigned char data[64];
                while (!stop) {
                    int n = 0;
                    if (libusb_interrupt_transfer(handle, 0x81, data, sizeof data, &n, 100) == 0) {
                        takeReport(data, n, watch);  // replies to the writes go by
                    }
                }
            });
            out.input = sample(board, count, watch,
                               [&](long, int level) { return watch.waitLevel(level); });
            StateWriter state(board.setup().model);
            out.output = sampleOutput(board, kOutputSamplesPerInput * count, [&](bool on) {
                std::array<uint8_t, 64> m = state.message(on);
                int n = 0;
                return libusb_interrupt_transfer(handle, 0x02, m.data(), m.size(), &n, 1000) == 0 &&
                       n == static_cast<int>(m.size());
            });
            stop = true;
            reader.join();
            libusb_release_interface(handle, 0);
        }
        libusb_close(handle);
    }
    libusb_exit(context);
    return out;
}

Figures hidapiReader(korvel::usbrig::Gadget& board, int count) {
    hid_init();
    hid_device* device = hid_open(korvel::kBoardVendorId, board.setup().productId, nullptr);
    Figures out;
    if (device != nullptr) {
        LevelWatch watch;
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            unsigned char data[64];
            while (!stop) {
                const int n = hid_read_timeout(device, data, sizeof data, 100);
                takeReport(data, n, watch);
            }
        });
        out.input =
            sample(board, count, watch, [&](long, int level) { return watch.waitLevel(level); });
        StateWriter state(board.setup().model);
        out.output = sampleOutput(board, kOutputSamplesPerInput * count, [&](bool on) {
            const std::array<uint8_t, 64> m = state.message(on);
            unsigned char report[65] = {0};  // report number 0, then the message
            std::copy(m.begin(), m.end(), report + 1);
            return hid_write(device, report, sizeof report) >= 64;
        });
        stop = true;
        reader.join();
        hid_close(device);
    }
    hid_exit();
    return out;
}

// A host command with one order for output 0 of board 1, action 7; an order without alarm
// releases the action's hold at the time given.
std::string outputOrder(int alarm, std::chrono::system_clock::time_point time) {
    const long long msSinceEpoch =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return "<Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Output Number=\"0\" "
           "Time=\"" +
           std::to_string(msSinceEpoch / 1000) + "\" Milliseconds=\"" +
           std::to_string(msSinceEpoch % 1000) + "\" Alarm=\"" + std::to_string(alarm) +
           "\" Action=\"7\"/></Trigger></Device></Devices></Kalo>";
}

Figures pluginReader(korvel::usbrig::Gadget& board, int count) {
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-bench-%%%%");
    fs::create_directories(work);
    fs::current_path(work);
    korvel::host::HostServiceRecorder recorder;
    recorder.setRetention(1024);
    LevelWatch watch;
    LevelWatch documents;  // of output 0: the order's "on", then its release's "off"
    recorder.setListener([&](const korvel::host::HostRequestRecord& r) {
        if (!r.isDocument()) {
            return;
        }
        for (LevelWatch* w : {&watch, &documents}) {
            const size_t at = r.data.find(w == &watch ? "<Trigger><Input Number=\"0\" "
                                                      : "<Trigger><Output Number=\"0\" ");
            const size_t alarm =
                at == std::string::npos ? std::string::npos : r.data.find("Alarm=\"", at);
            if (alarm != std::string::npos) {
                w->saw(r.data[alarm + 7] == '1' ? 1 : 0, r.time);  // each document a change
            }
        }
    });
    Figures out;
    {
        const char* const other = std::getenv("KORVEL_BENCH_PLUGIN");
        if (other != nullptr && *other != '\0') {
            std::printf("plug-in: %s\n", other);
        }
        korvel::host::PluginHost host(
            other != nullptr && *other != '\0' ? other : KORVEL_PLUGIN_PATH, recorder);
        host.load();
        host.startEventLoop();
        host.startRead();
        host.open();
        std::this_thread::sleep_for(2s);  // the first exchanges, under emulation
        out.input =
            sample(board, count, watch, [&](long before, int) { return watch.waitChange(before); });
        // On: the order's new hold sets the output at once. Off: a release time already
        // past, which the board timer takes at once. The "on" document is sent once the
        // event loop has set the output: the first part of the way, which waiting for it
        // here does not lengthen (the gadget keeps its own time).
        out.output = sampleOutput(board, kOutputSamplesPerInput * count, [&](bool on) {
            const long before = documents.changes();
            const Clock::time_point t0 = Clock::now();
            host.write(outputOrder(on ? 1 : 0, on ? std::chrono::system_clock::time_point()
                                                  : std::chrono::system_clock::now()));
            if (on) {
                if (const auto when = documents.waitChange(before)) {
                    out.documented.push_back(ms(*when - t0));
                }
            }
            return true;  // Write reports nothing of the order itself
        });
        host.close();
        host.unload();
    }
    recorder.setListener(nullptr);
    return out;
}

struct Stats {
    double median = 0, p90 = 0, p99 = 0, max = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    s.median = at(0.5);
    s.p90 = at(0.9);
    s.p99 = at(0.99);
    s.max = v.back();
    return s;
}

void writeFigures(const fs::path& out, const std::string& kind, const char* const names[3],
                  const std::vector<double> samples[3]) {
    const std::string suffix = kind == "input" ? "" : "-" + kind;
    std::ofstream csv((out / ("samples" + suffix + ".csv")).string());
    std::ofstream summary((out / ("summary" + suffix + ".csv")).string());
    csv << "reader,ms\n";
    summary << "reader,median,p90,p99,max\n";
    std::printf("%s latency\n", kind.c_str());
    Stats all[3];
    for (int i = 0; i < 3; ++i) {
        for (double x : samples[i]) {
            csv << names[i] << "," << x << "\n";
        }
        all[i] = stats(samples[i]);
        summary << names[i] << "," << all[i].median << "," << all[i].p90 << "," << all[i].p99 << ","
                << all[i].max << "\n";
        std::printf("  %-8s median %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms  (%zu samples)\n",
                    names[i], all[i].median, all[i].p90, all[i].p99, all[i].max, samples[i].size());
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("  plug-in/floor  median %.2f  p99 %.2f\n", ratio(all[2].median, all[0].median),
                ratio(all[2].p99, all[0].p99));
    std::printf("  plug-in/hidapi median %.2f  p99 %.2f\n", ratio(all[2].median, all[1].median),
                ratio(all[2].p99, all[1].p99));
}

struct RoundRatios {
    double inputMedian = 0;    // plug-in / hidapi
    double outputMedian = 0;   // plug-in / hidapi
    double outputP99Over = 0;  // plug-in p99 - hidapi p99, ms
    double inputFloor = 0;     // plug-in / floor, medians
    double outputFloor = 0;
};

void printSpread(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) {
        return;
    }
    std::printf("  %-34s median %6.2f  range %6.2f .. %6.2f\n", what, v[v.size() / 2], v.front(),
                v.back());
}

}  // namespace

// The USB rig's main runs this as its one case, so that the gadgets and child processes
// are set up as for the USB suite; it is no test and asserts nothing. The three readers
// take turns: KORVEL_BENCH_ROUNDS rounds (10 unless set) of KORVEL_BENCH_SAMPLES input
// samples each (60 unless set) and twice as many output samples, the order of the readers rotated
// every round, so that what the machine does meanwhile falls on all three alike; each round's
// ratios are printed, then their median and range.
TEST(UsbLatencyBench, ThreeReadersOfOneBoard) {
    const fs::path out = KORVEL_BENCH_OUT;
    const char* roundsText = std::getenv("KORVEL_BENCH_ROUNDS");
    const char* samplesText = std::getenv("KORVEL_BENCH_SAMPLES");
    const int rounds = roundsText ? std::max(1, std::atoi(roundsText)) : 10;
    const int count = samplesText ? std::max(10, std::atoi(samplesText)) : 60;
    fs::create_directories(out);
    korvel::usbrig::Gadget board(korvel::usbrig::boardA());
    const char* const names[3] = {"floor", "hidapi", "plugin"};
    Figures (*const readers[3])(korvel::usbrig::Gadget&, int) = {floorReader, hidapiReader,
                                                                 pluginReader};
    std::vector<double> input[3];
    std::vector<double> output[3];
    std::vector<double> documented;
    std::vector<RoundRatios> ratios;
    std::ofstream roundsCsv((out / "rounds.csv").string());
    roundsCsv << "round,order,input_plugin_over_hidapi,output_plugin_over_hidapi,"
                 "output_p99_plugin_minus_hidapi_ms,input_plugin_over_floor,"
                 "output_plugin_over_floor\n";
    std::ofstream roundSamples((out / "round-samples.csv").string());
    roundSamples << "round,reader,kind,ms\n";
    for (int r = 0; r < rounds; ++r) {
        Figures f[3];
        std::string order;
        for (int k = 0; k < 3; ++k) {
            const int i = (r + k) % 3;
            order += std::string(k ? "-" : "") + names[i];
            f[i] = readers[i](board, count);
        }
        for (int i = 0; i < 3; ++i) {
            for (double x : f[i].input) {
                roundSamples << r << "," << names[i] << ",input," << x << "\n";
            }
            for (double x : f[i].output) {
                roundSamples << r << "," << names[i] << ",output," << x << "\n";
            }
            input[i].insert(input[i].end(), f[i].input.begin(), f[i].input.end());
            output[i].insert(output[i].end(), f[i].output.begin(), f[i].output.end());
        }
        documented.insert(documented.end(), f[2].documented.begin(), f[2].documented.end());
        const Stats in[3] = {stats(f[0].input), stats(f[1].input), stats(f[2].input)};
        const Stats outs[3] = {stats(f[0].output), stats(f[1].output), stats(f[2].output)};
        RoundRatios q;
        q.inputMedian = in[1].median > 0 ? in[2].median / in[1].median : 0;
        q.outputMedian = outs[1].median > 0 ? outs[2].median / outs[1].median : 0;
        q.outputP99Over = outs[2].p99 - outs[1].p99;
        q.inputFloor = in[0].median > 0 ? in[2].median / in[0].median : 0;
        q.outputFloor = outs[0].median > 0 ? outs[2].median / outs[0].median : 0;
        ratios.push_back(q);
        std::printf(
            "round %2d (%s): input plug-in/hidapi %.2f (medians %.3f/%.3f ms); output "
            "plug-in/hidapi %.2f (medians %.3f/%.3f ms), p99 %+.3f ms; over the floor: "
            "input %.2f, output %.2f\n",
            r + 1, order.c_str(), q.inputMedian, in[2].median, in[1].median, q.outputMedian,
            outs[2].median, outs[1].median, q.outputP99Over, q.inputFloor, q.outputFloor);
        std::fflush(stdout);
        roundsCsv << r + 1 << "," << order << "," << q.inputMedian << "," << q.outputMedian << ","
                  << q.outputP99Over << "," << q.inputFloor << "," << q.outputFloor << "\n";
    }
    writeFigures(out, "input", names, input);
    writeFigures(out, "output", names, output);
    std::printf("over %d rounds of %d samples per reader:\n", rounds, count);
    std::vector<double> inputMedians, outputMedians, outputP99s, inputFloors, outputFloors;
    int inputGoal = 0, outputGoal = 0;
    for (const RoundRatios& q : ratios) {
        inputMedians.push_back(q.inputMedian);
        outputMedians.push_back(q.outputMedian);
        outputP99s.push_back(q.outputP99Over);
        inputFloors.push_back(q.inputFloor);
        outputFloors.push_back(q.outputFloor);
        inputGoal += q.inputMedian <= 1.1 ? 1 : 0;
        outputGoal += q.outputMedian <= 1.5 && q.outputP99Over <= 1.0 ? 1 : 0;
    }
    printSpread("input median, plug-in/hidapi", inputMedians);
    printSpread("output median, plug-in/hidapi", outputMedians);
    printSpread("output p99, plug-in - hidapi (ms)", outputP99s);
    printSpread("input median, plug-in/floor", inputFloors);
    printSpread("output median, plug-in/floor", outputFloors);
    std::printf("  rounds with input median <= 1.1 x hidapi: %d of %d\n", inputGoal, rounds);
    std::printf("  rounds with output median <= 1.5 x hidapi and p99 <= hidapi + 1 ms: %d of %d\n",
                outputGoal, rounds);
    const Stats d = stats(documented);
    std::printf(
        "  plug-in Write -> output event document: median %.3f  p90 %.3f  p99 %.3f  "
        "max %.3f ms (%zu)\n",
        d.median, d.p90, d.p99, d.max, documented.size());
    std::ofstream((out / "summary-output-document.csv").string())
        << "stage,median,p90,p99,max\nwrite-to-document," << d.median << "," << d.p90 << ","
        << d.p99 << "," << d.max << "\n";
}
