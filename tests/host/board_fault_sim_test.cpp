// Every kind of board fault, through korvel-sim.so and the host stand-in: for each, the
// log line with its result code, the status report the host gets, the board opened again
// by itself once the fault ends, and no output left on that no hold keeps on. The cases are
// those of the VM's table (tests/support/board_faults.h); the detection second is 1 ms (the
// plug-in's test seam), so passes come at once.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_access.h"
#include "sim_plugin_support.h"
#include "support/board_faults.h"
#include "support/wait_until.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
using boardsim::ReplyFault;
using korvel::test::BoardFault;
using korvel::test::BoardFaultCase;
using korvel::test::ComesBack;
namespace code = boardsim::code;

// Until the board has taken `count` more requests (generously bounded): the fault has
// been met by that many exchanges.
void awaitRequests(BoardModel& b, size_t count) {
    const size_t before = b.received().size();
    korvel::test::waitUntil([&] { return b.received().size() >= before + count; },
                            std::chrono::seconds(20), std::chrono::milliseconds(5));
}

void unplugAndReplug() {
    simbus::SimBus::instance().detach("1-1");
    simbus::SimBus::instance().replug("1-1");
}

usbhid::hid_device* g_holder = nullptr;

// The fault on the board on port 1-1.
void startFault(const BoardFaultCase& c, BoardModel& b) {
    switch (c.fault) {
        case BoardFault::Silence:
            b.addFault(ReplyFault::silence());
            break;
        case BoardFault::LateReplies:
            b.addFault(ReplyFault::late(std::chrono::milliseconds(c.value), -1, -1));
            break;
        case BoardFault::BadCheckByte:
            b.addFault(ReplyFault::badCheckByte(-1, -1));
            break;
        case BoardFault::MissingPreamble:
            b.addFault(ReplyFault::missingPreamble(-1, -1));
            break;
        case BoardFault::Status:
            b.addFault(ReplyFault::withStatus(static_cast<int8_t>(c.value)));
            break;
        case BoardFault::BadBlockCrc:
            b.setBlockCrcBroken(true);
            unplugAndReplug();
            break;
        case BoardFault::HeldElsewhere:
            unplugAndReplug();
            g_holder = usbhid::hid_open(0x04D8, b.identity().productId, L"SIM-X1", nullptr);
            break;
        case BoardFault::UnplugInATransaction: {
            // The next reply comes late; the board goes while the plug-in waits for it.
            const size_t before = b.received().size();
            b.addFault(ReplyFault::late(std::chrono::milliseconds(80), -1, 1));
            EXPECT_TRUE(korvel::test::waitUntil([&] { return b.received().size() > before; },
                                                std::chrono::seconds(20),
                                                std::chrono::milliseconds(1)))
                << "no request while the reply was late";
            simbus::SimBus::instance().detach("1-1");
            break;
        }
        case BoardFault::ChatteringInput:
            // Among reports of input window 0 every millisecond.
            b.setChatter(std::chrono::milliseconds(1));
            for (int i = 0; i < 200; ++i) {
                b.setInput(6, i % 2 != 0);
            }
            break;
        case BoardFault::BurstOfReports:
            b.sendInputReports(500);
            break;
    }
    if (c.exchanges > 0) {
        awaitRequests(b, static_cast<size_t>(c.exchanges));
    }
}

void endFault(const BoardFaultCase& c, BoardModel& b) {
    switch (c.fault) {
        case BoardFault::Silence:
        case BoardFault::LateReplies:
        case BoardFault::BadCheckByte:
        case BoardFault::MissingPreamble:
        case BoardFault::Status:
            b.clearFaults();
            break;
        case BoardFault::BadBlockCrc:
            b.setBlockCrcBroken(false);
            break;
        case BoardFault::HeldElsewhere:
            usbhid::hid_close(g_holder);
            g_holder = nullptr;
            break;
        case BoardFault::UnplugInATransaction:
            b.clearFaults();
            simbus::SimBus::instance().replug("1-1");
            break;
        case BoardFault::ChatteringInput:
            b.setChatter(std::chrono::milliseconds(0));
            break;
        case BoardFault::BurstOfReports:
            break;
    }
}

class BoardFaultTest : public SimPluginTest, public ::testing::WithParamInterface<BoardFaultCase> {
  protected:
    void SetUp() override {
        model_ = attach("1-1", BoardModel::extended(), "SIM-X1");
        setDetectionSecond(1);
    }
    void TearDown() override { setDetectionSecond(1000); }

    // Raw levels of the board's outputs as the board has them (raw 0: switched on).
    std::vector<int> outputs() const {
        std::vector<int> levels;
        for (size_t i = 0; i < model_->pointCount(code::Output); ++i) {
            levels.push_back(model_->point(code::Output, i).value_or(-1));
        }
        return levels;
    }
    // True at the first sight of `levels`: a second look may already see the next change.
    bool outputsBecome(const std::vector<int>& levels) const {
        return korvel::test::waitUntil([&] { return outputs() == levels; }, 20s,
                                       std::chrono::milliseconds(5));
    }

    std::shared_ptr<BoardModel> model_;
};

constexpr const char* kWorking =
    "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" Time=\"*\" "
    "MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>";
constexpr const char* kFailed =
    "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" Time=\"*\" "
    "MilliSeconds=\"*\" Fail=\"1\" Message=\"";

TEST_P(BoardFaultTest, LoggedReportedAndOverWhenTheFaultEnds) {
    const BoardFaultCase& c = GetParam();
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    // Output 1 held on by an action, output 2 switched on and released again, output 3
    // held on until the fault.
    host_->write(outputOrder(1, 1, 1, 7, nowSeconds(), 0));
    host_->write(outputOrder(1, 2, 1, 8, nowSeconds(), 0));
    host_->write(outputOrder(1, 2, 0, 8, nowSeconds(), 0));
    host_->write(outputOrder(1, 3, 1, 9, nowSeconds(), 0));
    // Every order taken, as its document tells (output 2's release comes with a tick of
    // the board timer); then the board's levels.
    const uint64_t ordered = from_;
    ASSERT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Output Number=\"2\" Alarm=\"0\""));
    from_ = ordered;
    ASSERT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Output Number=\"3\" Alarm=\"1\""));
    ASSERT_TRUE(outputsBecome({1, 0, 1, 0}));
    skipToNow();

    // Log lines and documents come from different threads: each wait starts from here.
    const uint64_t faulted = from_;
    startFault(c, *model_);
    if (!c.log.empty()) {
        const std::string expected = korvel::test::expectedLog(c, 1, "SIM-X1", "1-1");
        const bool logged = waitForLog(expected);
        EXPECT_TRUE(logged) << "log line " << expected;
        if (!logged) {
            for (const std::string& line : logTexts(recorder_)) {
                ADD_FAILURE() << "logged: " << line;
            }
        }
    }
    if (!c.message.empty()) {
        // The device status when the report is built: the fault while the thread ends,
        // the stopped thread once it has ended.
        HostRequestRecord report;
        from_ = faulted;
        ASSERT_TRUE(waitForDocument(kFailed, &report));
        EXPECT_TRUE(report.data.find("Message=\"" + c.message + "\"") != std::string::npos ||
                    report.data.find("Message=\"API thread has stopped running\"") !=
                        std::string::npos)
            << report.data;
    }
    // While the fault lasts the host releases output 3 and gives output 0 a hold: the
    // board must come back with them as their holds say.
    host_->write(outputOrder(1, 3, 0, 9, nowSeconds(), 0));
    host_->write(outputOrder(1, 0, 1, 10, nowSeconds(), 0));
    const uint64_t ended = recorder_.nextSequence();
    endFault(c, *model_);
    if (c.back != ComesBack::StaysAtWork) {
        from_ = ended;
        EXPECT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", 60s));
        from_ = ended;
        EXPECT_TRUE(waitForDocument(kWorking)) << "the board back at work";
    } else {
        // Still at work: a full report says so, and no error was logged meanwhile.
        host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
        EXPECT_TRUE(waitForDocument(kWorking));
        for (const std::string& line : logTexts(recorder_)) {
            EXPECT_EQ(line.find("error"), std::string::npos) << line;
        }
    }
    // The held outputs are on again (or still), the released ones off.
    EXPECT_TRUE(outputsBecome({0, 0, 1, 1})) << "outputs " << ::testing::PrintToString(outputs());
    // And an input change gets through.
    skipToNow();
    model_->setInput(5, false);
    EXPECT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"5\" Alarm=\"1\""));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BoardFaultTest,
    ::testing::ValuesIn(korvel::test::boardFaultCases(korvel::test::Rig::Simulated)),
    [](const ::testing::TestParamInfo<BoardFaultCase>& param) {
        std::string name;
        for (const char ch : param.param.name) {
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name + "_" + std::to_string(param.index);
    });

}  // namespace
}  // namespace korvel::host::testing
