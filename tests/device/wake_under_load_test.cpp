// Output orders on a board whose input reports come faster than the host takes them: input
// 0 bounces every millisecond while the host's event callback spends 1.3 ms on each event,
// so reports are always queued when an order comes. The order's wake must still end the
// API thread's wait, not wait for the next poll 900 ms away (about 30 ms here: the order
// may come while the thread hands the previous exchange's backlog to the slow callback).
// The bound is generous so that a loaded machine (a sanitizer build on two cores) does not
// flake; a lost wake shows as about 850 ms, the next poll after the 50 ms pause.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "device/io_type.h"
#include "device_sim.h"

namespace korvel::test {
namespace {

constexpr auto kBound = 600ms;

class WakeUnderLoadTest : public SimBoardTest {};

TEST_F(WakeUnderLoadTest, EveryOutputOrderReachesTheBoardWhileReportsAreQueued) {
    auto model = boardsim::BoardModel::extended();
    model->setSerial("LOAD");
    auto board = plug("1-1", model);
    UsbDioDevice device;
    std::atomic<int> inputEvents{0};
    device.setEventCallback([&](int32_t kind, int32_t type, int32_t, int32_t, UsbDioDevice*) {
        if (kind == 1 && type == IoInputs) {
            ++inputEvents;
            std::this_thread::sleep_for(1300us);  // the host's own work per event
        }
    });
    ASSERT_EQ(device.openDevice("LOAD"), 0);
    ASSERT_EQ(device.startApiThread(), 0);

    std::atomic<bool> bouncing{true};
    std::thread bouncer([&] {
        bool level = false;
        while (bouncing.load()) {
            level = !level;
            board->setInput(0, level);
            std::this_thread::sleep_for(1ms);
        }
    });
    // The backlog builds up before the first order.
    ASSERT_TRUE(waitUntil([&] { return inputEvents.load() >= 100; }, 10000ms));

    Clock::duration slowest{};
    for (int order = 0; order < 10; ++order) {
        const auto level = static_cast<uint8_t>(order % 2 == 0 ? 1 : 0);
        const auto raw = static_cast<uint16_t>(level ^ device.getOutputNormalState(0));
        const Clock::time_point sent = Clock::now();
        ASSERT_EQ(device.setOutput(0, level), 0);
        ASSERT_TRUE(
            waitUntil([&] { return board->point(boardsim::code::Output, 0) == raw; }, 5000ms))
            << "order " << order;
        slowest = std::max(slowest, Clock::now() - sent);
        std::this_thread::sleep_for(50ms);
    }
    bouncing = false;
    bouncer.join();
    EXPECT_LT(slowest, kBound)
        << "slowest order: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
    device.closeDevice();
}

}  // namespace
}  // namespace korvel::test
