// The report queue both HID backends share: bounded without dropping, the wake that wins
// over queued reports, the end of a device.
#include "link/report_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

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

// The slots are reused round the ring: every report comes back whole and in order, whatever
// its length, a short one after a long one in the same slot and one longer than a slot holds.
TEST(ReportQueueTest, ReusedSlotsGiveEveryReportBackWholeAndInOrder) {
    ReportQueue queue;
    const size_t lengths[] = {64, 1, 64, 200, 3, 65, 64};
    std::array<uint8_t, 256> out{};
    uint8_t pushed = 0;
    uint8_t expected = 0;
    for (int round = 0; round < 3 * static_cast<int>(ReportQueue::kLimit); ++round) {
        // Three queued at a time, so that the ring's start moves through every slot.
        for (int i = 0; i < 3; ++i, ++pushed) {
            std::vector<uint8_t> bytes(lengths[pushed % std::size(lengths)],
                                       static_cast<uint8_t>(pushed + 1));
            bytes[0] = pushed;
            ASSERT_TRUE(queue.push(bytes.data(), bytes.size()));
        }
        while (queue.size() > 0) {
            out.fill(0xEE);
            const ReportQueue::Read r = queue.read(out.data(), out.size(), 0, false);
            ASSERT_EQ(static_cast<size_t>(r.result), lengths[expected % std::size(lengths)]);
            EXPECT_EQ(out[0], expected);
            for (int i = 1; i < r.result; ++i) {
                ASSERT_EQ(out[static_cast<size_t>(i)], static_cast<uint8_t>(expected + 1));
            }
            EXPECT_EQ(out[static_cast<size_t>(r.result)], 0xEE);  // nothing beyond it
            ++expected;
        }
    }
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
