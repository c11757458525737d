// An event storm below the host layer (the part ThreadSanitizer can run): ten open boards
// whose inputs change as fast as each device takes them (a board's next change once its
// event callback has the last), while two threads switch outputs and feed the watchdogs
// and a third reconfigures outputs and reads the table and the state report. Every change
// reaches the callback once and in order per board; no deadlock. 60 s under TSan, 5 s
// otherwise; KORVEL_STORM_SECONDS overrides.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/io_type.h"
#include "device_sim.h"
#include "support/storm_seconds.h"

namespace korvel::test {
namespace {

constexpr int kBoards = 10;
constexpr uint32_t kInputs = 8;

// The n-th change of a storm board: inputs in turn, each toggled from open and back.
struct Change {
    int32_t input;
    int32_t raw;
    static Change nth(uint64_t n) {
        return {static_cast<int32_t>(n % kInputs), (n / kInputs) % 2 == 0 ? 0 : 1};
    }
};

// One board's input changes as its event callback gets them, checked as they come. The
// thread's first report of every input (all open, raw 1) comes first and sets the
// polarity the values are read with.
class Checker {
  public:
    void take(int32_t type, int32_t index, int32_t value) {
        if (type != IoInputs) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (initial_ < kInputs) {
                if (index != static_cast<int32_t>(initial_)) {
                    ++wrong_;
                }
                openValue_ = value;
                ++initial_;
            } else {
                const Change expected = Change::nth(received_);
                const int32_t logical = expected.raw == 1 ? openValue_ : 1 - openValue_;
                if (index != expected.input || value != logical) {
                    ++wrong_;
                }
                ++received_;
            }
        }
        changed_.notify_all();
    }
    bool waitForFirstReport() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return initial_ == kInputs; });
    }
    bool waitFor(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return received_ >= count; });
    }
    uint64_t received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    uint64_t wrong() {
        std::lock_guard<std::mutex> lock(mutex_);
        return wrong_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint32_t initial_ = 0;
    int32_t openValue_ = 0;
    uint64_t received_ = 0;
    uint64_t wrong_ = 0;
};

class DeviceEventStormTest : public SimBoardTest {};

TEST_F(DeviceEventStormTest, EveryInputChangeReachesTheCallbackOnceAndInOrder) {
    std::vector<std::shared_ptr<boardsim::BoardModel>> models;
    std::vector<std::unique_ptr<UsbDioDevice>> devices;
    std::vector<std::unique_ptr<Checker>> checkers;
    for (int b = 0; b < kBoards; ++b) {
        auto model = boardsim::BoardModel::extended();
        model->setSerial("STORM" + std::to_string(b));
        models.push_back(plug("3-" + std::to_string(b + 1), model));
        checkers.push_back(std::make_unique<Checker>());
        devices.push_back(std::make_unique<UsbDioDevice>());
        Checker* checker = checkers.back().get();
        devices.back()->setEventCallback(
            [checker](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice*) {
                if (kind == 1) {
                    checker->take(type, index, value);
                }
            });
        ASSERT_EQ(devices.back()->openDevice("STORM" + std::to_string(b)), 0);
        ASSERT_EQ(devices.back()->startApiThread(), 0);
    }
    // Each thread reports every point once at its start; the storm starts after that.
    for (auto& checker : checkers) {
        ASSERT_TRUE(checker->waitForFirstReport());
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> stuck{false};
    std::vector<uint64_t> sent(kBoards, 0);
    std::vector<std::thread> threads;
    for (int b = 0; b < kBoards; ++b) {
        threads.emplace_back([&, b] {
            const size_t i = static_cast<size_t>(b);
            for (uint64_t n = 0; !stop; ++n) {
                const Change change = Change::nth(n);
                models[i]->setInput(static_cast<size_t>(change.input), change.raw != 0);
                sent[i] = n + 1;
                if (!checkers[i]->waitFor(n + 1)) {
                    stuck = true;
                    return;
                }
            }
        });
    }
    std::atomic<uint64_t> orders{0};
    threads.emplace_back([&] {  // output orders
        for (uint32_t n = 0; !stop; ++n) {
            UsbDioDevice& device = *devices[n % kBoards];
            device.setValue(IoOutputs, 1 + n % 3, (n / kBoards) % 2);
            ++orders;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    threads.emplace_back([&] {  // watchdog answers: a minute, never run out, each one new
        for (uint32_t n = 0; !stop; ++n) {
            devices[n % kBoards]->setValue(IoWatchdog, 0, 60000 - (n / kBoards) % 2);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    threads.emplace_back([&] {  // configuration and reads, as a configuration load does
        uint8_t report[64];
        for (uint32_t n = 0; !stop; ++n) {
            UsbDioDevice& device = *devices[n % kBoards];
            device.configurePoint(IoOutputs, 3, 0, 0, 0);
            (void)device.getValue(IoInputs, n % kInputs);
            (void)device.getNormalState(IoInputs, n % kInputs);
            device.fillStateReport(report, 0, sizeof report);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(test::stormSeconds(5));
    while (std::chrono::steady_clock::now() < end && !stuck) {
        std::this_thread::sleep_for(50ms);
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_FALSE(stuck) << "a change did not reach its callback within 30 s";
    uint64_t total = 0;
    for (int b = 0; b < kBoards; ++b) {
        const size_t i = static_cast<size_t>(b);
        EXPECT_TRUE(devices[i]->isRunning()) << "board " << b;
        EXPECT_EQ(checkers[i]->received(), sent[i]) << "board " << b;
        EXPECT_EQ(checkers[i]->wrong(), 0u) << "board " << b;
        total += checkers[i]->received();
    }
    for (auto& device : devices) {
        device->closeDevice();
    }
    std::printf("device storm: %d s, %llu input changes sent and received, %llu output orders\n",
                test::stormSeconds(5), static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(orders.load()));
}

}  // namespace
}  // namespace korvel::test
