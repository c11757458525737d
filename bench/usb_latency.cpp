// Input latency on a real kernel USB stack, in the test VM (bench/run-vm-latency.sh), of
// three readers of one gadget board, one after another in one run:
//   floor   - raw libusb: the interrupt IN endpoint read with libusb_interrupt_transfer;
//   hidapi  - Debian's hidapi, libusb backend, hid_read_timeout;
//   plug-in - the real korvel.so under the host stand-in: the event document reaches the
//             host callback.
// A sample starts when the control command that changes the board's input 0 is sent to
// the gadget process, at a random phase, and ends when the reader has the change; the
// command's own trip is in every reader's figure alike.
//
// Writes samples.csv and summary.csv into KORVEL_BENCH_OUT (in the build directory).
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

std::vector<double> floorReader(korvel::usbrig::Gadget& board, int count) {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) {
        return {};
    }
    libusb_device_handle* handle =
        libusb_open_device_with_vid_pid(context, korvel::kBoardVendorId, board.setup().productId);
    std::vector<double> out;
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
                        takeReport(data, n, watch);
                    }
                }
            });
            out = sample(board, count, watch,
                         [&](long, int level) { return watch.waitLevel(level); });
            stop = true;
            reader.join();
            libusb_release_interface(handle, 0);
        }
        libusb_close(handle);
    }
    libusb_exit(context);
    return out;
}

std::vector<double> hidapiReader(korvel::usbrig::Gadget& board, int count) {
    hid_init();
    hid_device* device = hid_open(korvel::kBoardVendorId, board.setup().productId, nullptr);
    std::vector<double> out;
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
        out = sample(board, count, watch, [&](long, int level) { return watch.waitLevel(level); });
        stop = true;
        reader.join();
        hid_close(device);
    }
    hid_exit();
    return out;
}

std::vector<double> pluginReader(korvel::usbrig::Gadget& board, int count) {
    const fs::path work = fs::temp_directory_path() / fs::unique_path("korvel-bench-%%%%");
    fs::create_directories(work);
    fs::current_path(work);
    korvel::host::HostServiceRecorder recorder;
    recorder.setRetention(1024);
    LevelWatch watch;
    recorder.setListener([&](const korvel::host::HostRequestRecord& r) {
        const size_t at = r.data.find("<Trigger><Input Number=\"0\" ");
        if (!r.isDocument() || at == std::string::npos) {
            return;
        }
        const size_t alarm = r.data.find("Alarm=\"", at);
        if (alarm != std::string::npos) {
            watch.saw(r.data[alarm + 7] == '1' ? 1 : 0, r.time);  // each document a change
        }
    });
    std::vector<double> out;
    {
        korvel::host::PluginHost host(KORVEL_PLUGIN_PATH, recorder);
        host.load();
        host.startEventLoop();
        host.startRead();
        host.open();
        std::this_thread::sleep_for(2s);  // the first exchanges, under emulation
        out =
            sample(board, count, watch, [&](long before, int) { return watch.waitChange(before); });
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

}  // namespace

// The USB rig's main runs this as its one case, so that the gadgets and child processes
// are set up as for the USB suite; it is no test and asserts nothing.
TEST(UsbLatencyBench, ThreeReadersOfOneBoard) {
    const fs::path out = KORVEL_BENCH_OUT;
    const int count = 250;
    fs::create_directories(out);
    korvel::usbrig::Gadget board(korvel::usbrig::boardA());
    struct Reader {
        const char* name;
        std::vector<double> (*run)(korvel::usbrig::Gadget&, int);
    };
    const Reader readers[] = {
        {"floor", floorReader}, {"hidapi", hidapiReader}, {"plugin", pluginReader}};
    std::ofstream samples((out / "samples.csv").string());
    samples << "reader,ms\n";
    std::vector<Stats> all;
    for (const Reader& r : readers) {
        const std::vector<double> v = r.run(board, count);
        for (double x : v) {
            samples << r.name << "," << x << "\n";
        }
        all.push_back(stats(v));
        std::printf("%-8s median %7.3f  p90 %7.3f  p99 %7.3f  max %7.3f ms  (%zu samples)\n",
                    r.name, all.back().median, all.back().p90, all.back().p99, all.back().max,
                    v.size());
    }
    std::ofstream summary((out / "summary.csv").string());
    summary << "reader,median,p90,p99,max\n";
    for (size_t i = 0; i < all.size(); ++i) {
        summary << readers[i].name << "," << all[i].median << "," << all[i].p90 << "," << all[i].p99
                << "," << all[i].max << "\n";
    }
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("plug-in/floor  median %.2f  p99 %.2f\n", ratio(all[2].median, all[0].median),
                ratio(all[2].p99, all[0].p99));
    std::printf("plug-in/hidapi median %.2f  p99 %.2f\n", ratio(all[2].median, all[1].median),
                ratio(all[2].p99, all[1].p99));
}
