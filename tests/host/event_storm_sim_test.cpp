// An event storm through korvel-sim.so and the host stand-in: ten boards whose inputs
// change as fast as the plug-in takes them (each board's next change as soon as the host
// has the one four before it), while two host threads write output orders and watchdog
// answers and a third hands over storage documents that rename inputs (each one saved).
// Every change must reach the host exactly once and in order per board; nothing may
// deadlock. KORVEL_STORM_SECONDS sets the length (default 10 s, 60 s under TSan); every
// 10 s the test prints the process's resident memory and descriptors, which must end
// where they began.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_plugin_support.h"
#include "support/process_counts.h"
#include "support/storm_seconds.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;

constexpr int kBoards = 10;
constexpr int kInputs = 8;
constexpr uint64_t kInFlight = 4;  // below kInputs: no input changes twice on the way

// Less the listing's own.
size_t descriptors() {
    return korvel::test::entriesOf("/proc/self/fd") - 1;
}

int attributeAfter(const std::string& text, const std::string& mark, size_t from = 0) {
    const size_t at = text.find(mark, from);
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + mark.size());
}

// The n-th change a storm board makes: inputs in turn, each toggled from its open state
// (raw 1, logical 0) and back, so the first change of an input reports Alarm 1.
struct Change {
    int input = 0;
    int alarm = 0;
    static Change nth(uint64_t n) {
        return {static_cast<int>(n % kInputs), (n / kInputs) % 2 == 0 ? 1 : 0};
    }
};

// Checks the input events the host receives, per board number, against the changes made,
// from the moment it is armed; counts instead of keeping them, so a soak stays flat.
class EventLog {
  public:
    void take(const HostRequestRecord& r) {
        if (!r.isDocument() || r.service != kServiceEvent ||
            r.data.find("<Trigger><Input Number=\"") == std::string::npos) {
            return;
        }
        const int board = attributeAfter(r.data, "<Device Number=\"");
        const int input = attributeAfter(r.data, "<Input Number=\"");
        const int alarm = attributeAfter(r.data, "Alarm=\"");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!armed_) {
                return;
            }
            Board& b = boards_[board];
            const Change expected = Change::nth(b.received);
            if (input != expected.input || alarm != expected.alarm) {
                if (b.wrong++ == 0) {
                    b.firstWrong = "change " + std::to_string(b.received) + ": input " +
                                   std::to_string(input) + " alarm " + std::to_string(alarm) +
                                   ", expected input " + std::to_string(expected.input) +
                                   " alarm " + std::to_string(expected.alarm);
                }
            }
            ++b.received;
        }
        changed_.notify_all();
    }
    void arm() {
        std::lock_guard<std::mutex> lock(mutex_);
        armed_ = true;
    }
    // Waits until board `board` has received `count` changes.
    bool waitFor(int board, uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return boards_[board].received >= count; });
    }
    struct Board {
        uint64_t received = 0;
        uint64_t wrong = 0;
        std::string firstWrong;
    };
    Board of(int board) {
        std::lock_guard<std::mutex> lock(mutex_);
        return boards_[board];
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    std::map<int, Board> boards_;
};

class EventStormTest : public SimPluginTest {
  protected:
    void SetUp() override {
        for (int b = 0; b < kBoards; ++b) {
            boards_.push_back(attach("2-" + std::to_string(b + 1), BoardModel::extended(),
                                     "SIM-E" + std::to_string(b)));
        }
    }

    std::vector<std::shared_ptr<BoardModel>> boards_;
};

TEST_F(EventStormTest, EveryInputChangeReachesTheHostOnceAndInOrder) {
    EventLog events;
    recorder_.setListener([&events](const HostRequestRecord& r) { events.take(r); });
    startLikeServer();
    // Numbers by serial, from the configuration document; then every thread's first report.
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("Serial=\"BLK-SIM-E9\"", &config));
    std::vector<int> numbers(kBoards, -1);
    for (size_t at = 0; (at = config.data.find("<Device Number=\"", at)) != std::string::npos;
         ++at) {
        const int number = attributeAfter(config.data, "<Device Number=\"", at);
        const int serial = attributeAfter(config.data, "Serial=\"BLK-SIM-E", at);
        if (serial >= 0 && serial < kBoards) {
            numbers[static_cast<size_t>(serial)] = number;
        }
    }
    for (int b = 0; b < kBoards; ++b) {
        ASSERT_GT(numbers[static_cast<size_t>(b)], 0) << "board " << b;
        from_ = config.sequence + 1;  // the boards' first reports interleave
        ASSERT_TRUE(waitForDocument("<Device Number=\"" +
                                    std::to_string(numbers[static_cast<size_t>(b)]) +
                                    "\"><Trigger><Input Number=\"7\""));
    }
    recorder_.clear();
    events.arm();
    const size_t descriptorsBefore = descriptors();
    const long residentBefore = korvel::test::residentKiB();

    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(test::stormSeconds(10));
    std::atomic<bool> stop{false};
    std::atomic<bool> stuck{false};
    std::vector<uint64_t> sent(kBoards, 0);
    std::vector<std::thread> threads;
    for (int b = 0; b < kBoards; ++b) {
        threads.emplace_back([&, b] {
            const size_t i = static_cast<size_t>(b);
            // Up to kInFlight changes on their way, each of another input, so the board
            // sends one report after another without waiting for the host.
            uint64_t n = 0;
            for (; !stop; ++n) {
                const Change change = Change::nth(n);
                boards_[i]->setInput(static_cast<size_t>(change.input), change.alarm == 0);
                sent[i] = n + 1;
                if (n + 1 >= kInFlight && !events.waitFor(numbers[i], n + 1 - kInFlight)) {
                    stuck = true;
                    return;
                }
            }
            if (!events.waitFor(numbers[i], n)) {
                stuck = true;
            }
        });
    }
    std::atomic<int> orders{0};
    std::atomic<int> answers{0};
    std::atomic<int> storage{0};
    threads.emplace_back([&] {
        for (int n = 0; !stop; ++n) {
            const int board = numbers[static_cast<size_t>(n % kBoards)];
            host_->write(
                outputOrder(board, 1 + n % 3, (n / kBoards) % 2, 100 + n % 50, nowSeconds(), 0));
            ++orders;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            host_->writeWatchdogAnswer();
            ++answers;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; !stop; ++n) {
            const int board = numbers[static_cast<size_t>(n % kBoards)];
            host_->ioctl(2, "<Kalo><Storage><Disk Name=\"sd" +
                                std::string(1, static_cast<char>('a' + n % 4)) + "\" RaidPort=\"" +
                                std::to_string(n % 4) +
                                "\"/></Storage><Devices ID=\"4390912\"><Device Number=\"" +
                                std::to_string(board) + "\"><Trigger><Input Number=\"" +
                                std::to_string(n % kInputs) + "\" Name=\"Storm " +
                                std::to_string(n) + "\"/></Trigger></Device></Devices></Kalo>");
            ++storage;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // The recorder keeps every record: emptied as the storm goes, so memory shows the plug-in.
    auto nextSample = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end && !stuck) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        recorder_.clear();
        if (std::chrono::steady_clock::now() >= nextSample) {
            nextSample += std::chrono::seconds(10);
            std::printf("storm sample: rss %ld kB, %zu descriptors\n", korvel::test::residentKiB(),
                        descriptors());
            std::fflush(stdout);
        }
    }
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    ASSERT_FALSE(stuck) << "a change did not reach the host within 30 s";

    uint64_t total = 0;
    for (int b = 0; b < kBoards; ++b) {
        const EventLog::Board got = events.of(numbers[static_cast<size_t>(b)]);
        EXPECT_EQ(got.received, sent[static_cast<size_t>(b)]) << "board " << b;
        EXPECT_EQ(got.wrong, 0u) << "board " << b << ", first " << got.firstWrong;
        total += got.received;
    }
    recorder_.clear();
    // A save may hold a descriptor for a moment: wait (generously) for it to close.
    size_t descriptorsAfter = descriptors();
    for (int i = 0; i < 1000 && descriptorsAfter > descriptorsBefore; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        descriptorsAfter = descriptors();
    }
    // The boards' threads call the listener until the plug-in is gone: before `events` is.
    host_.reset();
    recorder_.setListener(nullptr);
    std::printf(
        "storm: %d s, %llu input changes sent and received, %d orders, %d watchdog "
        "answers, %d storage documents; rss %ld -> %ld kB, descriptors %zu -> %zu\n",
        test::stormSeconds(10), static_cast<unsigned long long>(total), orders.load(),
        answers.load(), storage.load(), residentBefore, korvel::test::residentKiB(),
        descriptorsBefore, descriptorsAfter);
    EXPECT_LE(descriptorsAfter, descriptorsBefore);
}

}  // namespace
}  // namespace korvel::host::testing
