// The host-side parts of the libusb backend, which need no USB device: the sysfs
// port-name search on fake sysfs trees, and the claims on the USB context when its event
// thread cannot start.
#include "link/backend/usb_port_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "link/backend/usb_context.h"
#include "link/thread_start.h"

namespace fs = std::filesystem;
using korvel::usbhid::findPortName;

namespace {

// An entry of the fake tree: its name and the contents of its devnum file (none: no file).
struct Entry {
    std::string name;
    std::optional<std::string> devnum;
};

class FakeSysfs {
  public:
    explicit FakeSysfs(const std::vector<Entry>& entries) {
        char pattern[] = "/tmp/korvel-sysfs-XXXXXX";
        root_ = mkdtemp(pattern);
        for (const Entry& entry : entries) {
            fs::create_directory(root_ / entry.name);
            if (entry.devnum) {
                std::ofstream(root_ / entry.name / "devnum") << *entry.devnum;
            }
        }
    }
    ~FakeSysfs() { fs::remove_all(root_); }
    std::string root() const { return root_.string(); }

  private:
    fs::path root_;
};

struct Case {
    const char* name;  // test name suffix
    const char* what;
    std::vector<Entry> entries;
    int bus;
    int address;
    std::optional<std::string> expected;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what;
}

class PortNameTest : public ::testing::TestWithParam<Case> {};

TEST_P(PortNameTest, FindsTheDeviceEntry) {
    const Case& c = GetParam();
    FakeSysfs sysfs(c.entries);
    EXPECT_EQ(findPortName(sysfs.root(), c.bus, c.address), c.expected) << c.what;
}

// Ten buses and more: bus 1 must not take the entries of bus 10 or 11, whichever order
// the directory lists them in.
const std::vector<Entry> kManyBuses = {
    {"usb1", "1"}, {"usb10", "1"},  {"1-0:1.0", std::nullopt},
    {"10-1", "5"}, {"11-1.3", "5"}, {"10-1:1.0", std::nullopt},
    {"1-1", "3"},  {"1-1.3", "5"},  {"12-4", "7"},
};

INSTANTIATE_TEST_SUITE_P(
    Sysfs, PortNameTest,
    ::testing::Values(
        Case{"HubPortOnBus1", "hub port on bus 1", kManyBuses, 1, 5, "1-1.3"},
        Case{"Bus10BesideBus1", "bus 10 beside bus 1", kManyBuses, 10, 5, "10-1"},
        Case{"Bus11", "bus 11", kManyBuses, 11, 5, "11-1.3"},
        Case{"Bus1NeverTakesBus10Or11",
             "bus 1 with only bus 10 and 11 entries at that address",
             {{"10-1", "5"}, {"11-2", "5"}, {"1-2", "4"}},
             1,
             5,
             std::nullopt},
        Case{"AddressOnlyOnAnotherBus", "bus 1 device address 7 exists only on bus 12", kManyBuses,
             1, 7, std::nullopt},
        Case{"RootHubNeverMatches", "root hub never matches", {{"usb2", "1"}}, 2, 1, std::nullopt},
        Case{"EntryWithoutDevnumSkipped",
             "entry without devnum is skipped",
             {{"3-1", std::nullopt}, {"3-2", "9"}},
             3,
             9,
             "3-2"},
        Case{"DevnumWithoutNumberIsZero",
             "devnum without a number reads as 0",
             {{"4-1", "x"}, {"4-2", "2"}},
             4,
             2,
             "4-2"},
        Case{"NoEntryWithTheAddress",
             "no entry with the address",
             {{"5-1", "2"}},
             5,
             3,
             std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(PortName, UnreadableDirectoryGivesNone) {
    EXPECT_EQ(findPortName("/nonexistent/korvel/sysfs", 1, 1), std::nullopt);
}

}  // namespace

namespace {

// A claim whose event thread cannot start is empty and not counted: nothing throws, and
// the context can still be released, since no claim is left waiting for a thread.
TEST(UsbContext, ClaimWithoutItsThreadIsNotCounted) {
    using korvel::usbhid::claimCount;
    using korvel::usbhid::ContextUse;
    ASSERT_EQ(claimCount(), 0);
    korvel::failThreadStarts(1);
    {
        ContextUse refused;
        EXPECT_FALSE(refused);
        EXPECT_EQ(claimCount(), 0);
    }
    {
        ContextUse use;
        ASSERT_TRUE(use);
        EXPECT_EQ(claimCount(), 1);
        ContextUse second;
        EXPECT_TRUE(second);
        EXPECT_EQ(claimCount(), 2);
    }
    EXPECT_EQ(claimCount(), 0);
    EXPECT_EQ(korvel::usbhid::exitContext(), 0);
}

}  // namespace
