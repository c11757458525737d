// Latency and idle cost of running board devices on the simulated bus, with 1 and with 10
// boards: board input report -> event callback, setValue -> the board's state exchange,
// and the CPU time the API threads use while nothing happens.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "device/board_ini.h"
#include "device/usb_dio_device.h"
#include "simbus/sim_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::UsbDioDevice;

constexpr int kInputSamples = 300;
constexpr int kOutputSamples = 150;
constexpr auto kIdlePeriod = std::chrono::seconds(5);
// Output 1 of the extended model: bit 9 of the state report (8 inputs, then the relay).
constexpr size_t kOutputByte = 1;
// Bit 9 counted from the start of the window is byte 9 / 8 = 1, bit 9 % 8 = 1, hence the mask 1 <<
// 1 = 0x02.
constexpr uint8_t kOutputBit = 0x02;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double cpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto s = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return s(usage.ru_utime) + s(usage.ru_stime);
}

// Takes the samples by value, so sorting leaves the caller's order alone. At least one sample is
// required. With 300 samples the median is v[150] and p99 is v[297]; with 150 they are v[75] and
// v[148].
void printPercentiles(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    const double p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    std::printf("  %-34s median %8.3f ms   p99 %8.3f ms   (%zu samples)\n", what, median, p99,
                v.size());
}

// One running board with the moment its callback last saw input 0 change.
struct Bench {
    std::shared_ptr<boardsim::BoardModel> model;
    std::unique_ptr<UsbDioDevice> device;
    // Guards changes and seenAt, which the callback writes and inputLatencies reads.
    std::mutex mutex;
    std::condition_variable cv;
    int changes = 0;
    Clock::time_point seenAt;
    // Set after threadClock is filled in, so a reader that sees true also sees a complete clock
    // id.
    std::atomic<bool> haveClock{false};
    clockid_t threadClock{};
};

void setUpBoard(Bench& b, int n) {
    const std::string serial = "BENCH" + std::to_string(n);
    b.model = boardsim::BoardModel::extended();
    b.model->setSerial(serial);
    char port[16];
    std::snprintf(port, sizeof port, "1-%d", n + 1);
    simbus::SimBus::instance().attach(port, b.model);
    b.device = std::make_unique<UsbDioDevice>();
    // The callback is in place before openDevice and startApiThread, so the first events of the
    // start already reach it.
    b.device->setEventCallback(
        [&b](int32_t kind, int32_t type, int32_t index, int32_t, UsbDioDevice*) {
            // The first event of any kind, not only an input change, captures the CPU clock of the
            // thread that delivers it. idleCost reads that clock later from the main thread.
            if (!b.haveClock.load()) {
                pthread_getcpuclockid(pthread_self(), &b.threadClock);
                b.haveClock = true;
            }
            if (kind == 1 && type == korvel::IoInputs && index == 0) {
                std::lock_guard<std::mutex> lock(b.mutex);
                ++b.changes;
                b.seenAt = Clock::now();
                b.cv.notify_all();
            }
        });
    if (b.device->openDevice(serial) != 0 || b.device->startApiThread() != 0) {
        std::fprintf(stderr, "board %d did not start\n", n);
        std::exit(1);
    }
}

std::vector<double> inputLatencies(std::vector<std::unique_ptr<Bench>>& boards) {
    std::vector<double> out;
    for (int i = 0; i < kInputSamples; ++i) {
        // Boards take turns, so with 10 boards each one gets 30 of the 300 samples.
        Bench& b = *boards[i % boards.size()];
        std::unique_lock<std::mutex> lock(b.mutex);
        // The count is read before the input changes. An event that arrives before the wait begins
        // then still satisfies changes > before, and no wake-up can be missed.
        const int before = b.changes;
        lock.unlock();
        const Clock::time_point t0 = Clock::now();
        // The level flips once per round, not once per sample: with 10 boards, samples 0 to 9 set
        // false and 10 to 19 set true. Each board thus sees a real change on every turn. The mutex
        // is free here because the callback needs it.
        b.model->setInput(0, (i / boards.size()) % 2 == 0 ? false : true);
        lock.lock();
        if (!b.cv.wait_for(lock, std::chrono::seconds(2), [&] { return b.changes > before; })) {
            std::fprintf(stderr, "input change lost\n");
            continue;
        }
        out.push_back(ms(b.seenAt - t0));
    }
    return out;
}

std::vector<double> outputLatencies(std::vector<std::unique_ptr<Bench>>& boards) {
    std::vector<double> out;
    // A fixed seed gives the same series of pauses on every run of one build, which keeps runs
    // comparable.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> jitter(0, 10000);
    for (int i = 0; i < kOutputSamples; ++i) {
        Bench& b = *boards[i % boards.size()];
        const uint8_t logical = (i / boards.size()) % 2 == 0 ? 1 : 0;
        // Logical 1 is awaited as a cleared bit and logical 0 as 0x02, the opposite of what
        // setOutput is given.
        const uint8_t rawBit = logical != 0 ? 0 : kOutputBit;  // normal state 1: raw inverted
        // A random moment within the thread's 10-ms pass, not always just after an exchange.
        std::this_thread::sleep_for(std::chrono::microseconds(jitter(random)));
        const Clock::time_point t0 = Clock::now();
        b.device->setOutput(1, logical);
        Clock::time_point seen{};
        const Clock::time_point deadline = t0 + std::chrono::seconds(2);
        // A default time_point stands for "not seen yet"; the loop ends on a match or after 2
        // seconds.
        while (seen == Clock::time_point{} && Clock::now() < deadline) {
            for (const boardsim::StateExchange& e : b.model->stateExchanges()) {
                // Exchanges from before the order may already carry the wanted bit, so only writes
                // stamped at or after t0 count.
                if (e.when >= t0 && e.write && (e.window[kOutputByte] & kOutputBit) == rawBit) {
                    // The sample uses the model's own timestamp, not the moment of polling, so the
                    // 200 us sleep below adds nothing to the latency.
                    seen = e.when;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (seen == Clock::time_point{}) {
            std::fprintf(stderr, "output change lost\n");
            continue;
        }
        out.push_back(ms(seen - t0));
        // Drops the exchanges already looked at, which keeps the next scan of this board's list
        // short.
        b.model->clearRecords();
    }
    return out;
}

void idleCost(std::vector<std::unique_ptr<Bench>>& boards) {
    std::vector<double> before;
    for (auto& b : boards) {
        before.push_back(b->haveClock ? cpuSeconds(b->threadClock) : 0.0);
    }
    const double processBefore = processCpuSeconds();
    const Clock::time_point t0 = Clock::now();
    std::this_thread::sleep_for(kIdlePeriod);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double process = processCpuSeconds() - processBefore;
    double threads = 0;
    for (size_t i = 0; i < boards.size(); ++i) {
        threads += cpuSeconds(boards[i]->threadClock) - before[i];
    }
    const double n = static_cast<double>(boards.size());
    // CPU seconds are divided by boards and by wall seconds, then turned into milliseconds. For
    // example, 0.25 s used by 10 boards over 5 s gives 0.25 / 10 / 5 * 1000 = 5 ms.
    std::printf("  %-34s %8.3f ms CPU per board per second\n", "idle, API threads",
                threads / n / wall * 1000.0);
    // This figure covers user and system time of the whole process, so the simulation's share is
    // in it too.
    std::printf("  %-34s %8.3f ms CPU per board per second\n", "idle, whole process",
                process / n / wall * 1000.0);
}

void run(int count) {
    simbus::SimBus::instance().clear();
    std::vector<std::unique_ptr<Bench>> boards;
    for (int n = 0; n < count; ++n) {
        boards.push_back(std::make_unique<Bench>());
        setUpBoard(*boards.back(), n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start reports done
    std::printf("%d board%s\n", count, count == 1 ? "" : "s");
    printPercentiles("input report -> event callback", inputLatencies(boards));
    printPercentiles("setValue -> board exchange", outputLatencies(boards));
    idleCost(boards);
    // Callbacks are replaced and devices closed while the Bench objects still exist; the vector is
    // destroyed only when the function returns, after the bus is cleared.
    for (auto& b : boards) {
        b->device->setEventCallback(nullptr);
        b->device->closeDevice();
    }
    simbus::SimBus::instance().clear();
}

}  // namespace

int main() {
    // Never the real INI file: a scratch one, removed at the end.
    const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                        boost::filesystem::unique_path("korvel-bench-%%%%-%%%%");
    // Must come before the first board is opened in run().
    korvel::setBoardIniPath((dir / "usbdio.ini").string());
    run(1);
    run(10);
    // With an error_code a failed removal is ignored instead of throwing at the end of a finished
    // benchmark.
    boost::system::error_code ec;
    boost::filesystem::remove_all(dir, ec);
    return 0;
}
