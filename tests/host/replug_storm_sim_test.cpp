// A re-plug storm: one board unplugged and plugged in again, cycle after cycle, while a
// second board stays. Each time it is found again under its number; the plug-in ends the
// storm with as many descriptors, threads and held boards as it began with, and every
// event of the last cycle reaches the host. korvel-sim.so through the host stand-in, a
// detection second of 5 ms (its test seam), so the quick pass follows each unplug at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "sim_plugin_support.h"
#include "support/process_counts.h"
#include "support/wait_until.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;

constexpr int kCycles = 100;

struct Counts {
    size_t descriptors = 0;
    size_t threads = 0;
    int held = 0;  // boards some holder has open: the simulated bus's usbfs locks

    bool operator==(const Counts& o) const {
        return descriptors == o.descriptors && threads == o.threads && held == o.held;
    }
};

Counts countNow() {
    Counts c;
    c.descriptors = korvel::test::entriesOf("/proc/self/fd") - 1;  // less the one that lists them
    c.threads = korvel::test::entriesOf("/proc/self/task");
    for (const char* port : {"1-1", "1-2"}) {
        c.held += simbus::SimBus::instance().isHeld(port) ? 1 : 0;
    }
    return c;
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
    return out << c.descriptors << " descriptors, " << c.threads << " threads, " << c.held
               << " boards held";
}

constexpr const char* kBothWorking =
    "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" Time=\"*\" "
    "MilliSeconds=\"*\" Fail=\"0\" /><Device Number=\"2\" Time=\"*\" MilliSeconds=\"*\" "
    "Fail=\"0\">";
constexpr const char* kOneWorking =
    "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" Time=\"*\" "
    "MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>";

class ReplugStormTest : public SimPluginTest {
  protected:
    void SetUp() override {
        storm_ = attach("1-1", BoardModel::extended(), "SIM-X1");
        attach("1-2", BoardModel::poe(), "SIM-P2");
        setDetectionSecond(5);
    }
    void TearDown() override { setDetectionSecond(1000); }

    // Waits (generously) until the counts equal `expected`: an ending thread may still
    // be on its way out when the board it served is reported working again.
    Counts settledTo(const Counts& expected) {
        Counts now;
        korvel::test::waitUntil(
            [&] {
                now = countNow();
                return now == expected;
            },
            10s, 10ms);
        return now;
    }

    std::shared_ptr<BoardModel> storm_;
};

TEST_F(ReplugStormTest, EachCycleFindsTheBoardUnderItsNumberAndNothingLeaks) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kBothWorking));
    // Both threads have reported their points once; from here the counts hold still.
    // (Documents of different threads come in any order: each wait starts from the same place.)
    from_ = 0;
    ASSERT_TRUE(waitForDocument("<Device Number=\"2\"><PoE><Port Number=\"3\""));
    from_ = 0;
    ASSERT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"7\""));
    const Counts before = countNow();
    EXPECT_EQ(before.held, 2);

    simbus::SimBus& bus = simbus::SimBus::instance();
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        skipToNow();
        ASSERT_TRUE(bus.detach("1-1"));
        ASSERT_TRUE(waitForLog("UsbDio 1 error"));
        ASSERT_TRUE(bus.replug("1-1"));
        ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", 60s));
        const uint64_t opened = from_;
        HostRequestRecord config;
        ASSERT_TRUE(
            waitForDocument("<Devices ID=\"4390912\"><Device Number=\"1\" Name=\"Extended IO\" "
                            "Serial=\"BLK-SIM-X1\"",
                            &config));
        // Found under its number; no second element for the same board.
        EXPECT_EQ(config.data.find("Serial=\"BLK-SIM-X1\""),
                  config.data.rfind("Serial=\"BLK-SIM-X1\""));
        EXPECT_EQ(config.data.find("<Device Number=\"3\""), std::string::npos);
        from_ = opened;
        ASSERT_TRUE(waitForDocument(kOneWorking));
        // The new thread reports every input once; the last of them ends the cycle.
        from_ = opened;
        ASSERT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"7\""));
    }

    // The events of the last cycle: an input change and an output order both get through.
    skipToNow();
    storm_->setInput(3, false);
    EXPECT_TRUE(waitForDocument(
        "<Device Number=\"1\"><Trigger><Input Number=\"3\" Alarm=\"1\" Time=\"*\""));
    host_->write(outputOrder(1, 1, 1, 7, nowSeconds(), 0));
    EXPECT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Output Number=\"1\" Alarm=\"1\""));
    korvel::test::waitUntil([&] { return storm_->point(boardsim::code::Output, 1) == 0; }, 10s,
                            10ms);
    EXPECT_EQ(storm_->point(boardsim::code::Output, 1), 0) << "the board switched the output";
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    EXPECT_TRUE(waitForDocument(kBothWorking));

    int opens = 0;
    for (const std::string& line : logTexts(recorder_)) {
        opens += line.find("usbdio SIM-X1 opened successfully") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(opens, kCycles + 1);

    const Counts after = settledTo(before);
    EXPECT_EQ(after, before) << "before the storm: " << before;
}

}  // namespace
}  // namespace korvel::host::testing
