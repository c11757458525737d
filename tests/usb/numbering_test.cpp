// Board numbers beyond ten on a real USB stack: twelve gadget boards, one per UDC of the
// guest's dummy bus, through the real korvel.so. The eleventh and twelfth boards take
// sections device10 and device11 and the numbers 11 and 12, as the first ten take theirs,
// and a restart of the plug-in keeps every number.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/plugin_test_support.h"
#include "plugin_on_usb.h"
#include "usb_rig.h"

namespace korvel::usbrig {
namespace {

using host::kServiceConfig;

constexpr int kBoards = 12;  // the guest's dummy_hcd has as many UDCs

class NumberingOnUsb : public PluginOnUsb {};

TEST_F(NumberingOnUsb, TwelveBoardsAreNumberedOneToTwelveAndKeepTheirNumbers) {
    std::vector<std::string> serials;
    for (int i = 0; i < kBoards; ++i) {
        serials.push_back(plugIn(sideBySide('N', i)).setup().serial);
    }
    std::map<std::string, int> first;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        if (run == 1) {
            host_->close();
            restartHost();
        }
        startAndSettle();
        const std::map<std::string, int> numbers = numbersBySerial();
        std::set<int> taken;
        for (const std::string& serial : serials) {
            const auto it = numbers.find(serial);
            ASSERT_NE(it, numbers.end()) << serial << " has no section";
            taken.insert(it->second);
        }
        EXPECT_EQ(taken.size(), static_cast<size_t>(kBoards));
        EXPECT_EQ(*taken.begin(), 1);
        EXPECT_EQ(*taken.rbegin(), kBoards);
        if (run == 0) {
            first = numbers;
        } else {
            EXPECT_EQ(numbers, first) << "a number changed across the restart";
        }
        const std::vector<std::string> configs = documentTexts(kServiceConfig);
        ASSERT_FALSE(configs.empty());
        for (int number = 0; number <= kBoards; ++number) {
            const bool present = configs.back().find("<Device Number=\"" + std::to_string(number) +
                                                     "\" ") != std::string::npos;
            EXPECT_EQ(present, number != 0) << "board " << number;
        }
        host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
        HostRequestRecord report;
        ASSERT_TRUE(
            waitForDocument("<Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number", &report));
        const std::string status = host::testing::withoutTimes(report.data);
        for (int number = 1; number <= kBoards; ++number) {
            EXPECT_NE(status.find("<Device Number=\"" + std::to_string(number) +
                                  "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\""),
                      std::string::npos)
                << "board " << number;
        }
        for (const std::string& line : host::testing::logTexts(recorder_)) {
            EXPECT_EQ(line.find("is in use by"), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace korvel::usbrig
