// The report queue both HID backends share: bounded without dropping, the wake that wins
// over queued reports, the end of a device.
#include "link/report_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

std::array<uint8_t, 64> report(uint8_t tag) {
    std::array<uint8_t, 64> r{};
    r[0] = tag;
    return r;
}

TEST(ReportQueueTest, FullQueueRefusesAndTheReadThatMakesRoomSaysSo) {
    ReportQueue queue;
    for (size_t i = 0; i < ReportQueue::kLimit; ++i) {
        ASSERT_TRUE(queue.push(report(static_cast<uint8_t>(i)).data(), 64));
    }
    EXPECT_TRUE(queue.full());
    EXPECT_FALSE(queue.push(report(99).data(), 64));  // refused, not taken in place of another
    std::array<uint8_t, 64> out{};
    ReportQueue::Read first = queue.read(out.data(), out.size(), 0, false);
    EXPECT_EQ(first.result, 64);
    EXPECT_TRUE(first.roomMade);
    EXPECT_EQ(out[0], 0);
    EXPECT_TRUE(queue.push(report(32).data(), 64));
    for (uint8_t expected = 1; expected <= 32; ++expected) {
        const ReportQueue::Read r = queue.read(out.data(), out.size(), 0, false);
        ASSERT_EQ(r.result, 64);
        EXPECT_EQ(out[0], expected);
        EXPECT_EQ(r.roomMade, expected == 1);  // full again after the push
    }
    EXPECT_EQ(queue.read(out.data(), out.size(), 0, false).result, 0);
}

TEST(ReportQueueTest, WakeEndsTheWakeableReadBeforeQueuedReportsAndIsUsedOnce) {
    ReportQueue queue;
    queue.push(report(1).data(), 64);
    queue.push(report(2).data(), 64);
    queue.wake();
    std::array<uint8_t, 64> out{};
    // A plain read does not see the wake.
    EXPECT_EQ(queue.read(out.data(), out.size(), 0, false).result, 64);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(queue.read(out.data(), out.size(), 1000, true).result, 0);   // the wake, at once
    EXPECT_EQ(queue.read(out.data(), out.size(), 1000, true).result, 64);  // used up
    EXPECT_EQ(out[0], 2);

    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        queue.wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.read(out.data(), out.size(), 60000, true).result, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    waker.join();
}

TEST(ReportQueueTest, AnEndedQueueHandsOutWhatIsQueuedThenFails) {
    ReportQueue queue;
    queue.push(report(7).data(), 3);
    queue.end();
    std::array<uint8_t, 64> out{};
    EXPECT_EQ(queue.read(out.data(), out.size(), -1, true).result, 3);  // as long as it came
    EXPECT_EQ(queue.read(out.data(), 2, -1, false).result, -1);
    // A report longer than the buffer is cut to it.
    ReportQueue other;
    other.push(report(8).data(), 64);
    EXPECT_EQ(other.read(out.data(), 10, 0, false).result, 10);
}

TEST(ReportQueueTest, ATimedReadReturnsZeroAfterItsTime) {
    ReportQueue queue;
    std::array<uint8_t, 64> out{};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.read(out.data(), out.size(), 20, false).result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace korvel
