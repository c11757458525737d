// Every kind of board fault, through korvel-sim.so and the host stand-in: for each, the
// log line with its result code, the status report the host gets, the board opened again
// by itself once the fault ends, and no output left on that no hold keeps on. A table of
// cases; the detection second is 1 ms (the plug-in's test seam), so passes come at once.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "link/hid_access.h"
#include "sim_plugin_support.h"
#include "support/wait_until.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
using boardsim::ReplyFault;
namespace code = boardsim::code;

void setDetectionSecond(int32_t milliseconds) {
    void* library = ::dlopen(simPluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    using Seam = void (*)(int32_t, void (*)(int32_t));
    auto seam = reinterpret_cast<Seam>(::dlsym(library, "KorvelSimDetectionTiming"));
    ASSERT_NE(seam, nullptr);
    seam(milliseconds, nullptr);
    ::dlclose(library);
}

// What a fault case does to the board on port 1-1 and what the host must see.
struct FaultCase {
    const char* name;
    std::function<void(BoardModel&)> start;
    std::function<void(BoardModel&)> end;
    const char* log;      // a log line holding this; empty: none looked for
    const char* message;  // the failed status report's message; empty: the board stays
                          // working and logs no error
};

// Until the board has taken `count` more requests (generously bounded): the fault has
// been met by that many exchanges.
void awaitRequests(BoardModel& b, size_t count) {
    const size_t before = b.received().size();
    korvel::test::waitUntil([&] { return b.received().size() >= before + count; },
                            std::chrono::seconds(20), std::chrono::milliseconds(5));
}

void unplugAndReplug(BoardModel&) {
    simbus::SimBus::instance().detach("1-1");
    simbus::SimBus::instance().replug("1-1");
}

FaultCase statusCase(int8_t status, const char* log, const char* message) {
    return {log, [status](BoardModel& b) { b.addFault(ReplyFault::withStatus(status)); },
            [](BoardModel& b) { b.clearFaults(); }, log, message};
}

usbhid::hid_device* g_holder = nullptr;

const FaultCase kCases[] = {
    {"silence", [](BoardModel& b) { b.addFault(ReplyFault::silence()); },
     [](BoardModel& b) { b.clearFaults(); }, "UsbDio 1 error -103 Communication timeout",
     "Communication timeout"},
    // Later than one attempt's wait (100 ms), with attempts to spare on a loaded machine:
    // slow, but working.
    {"late replies within the attempts",
     [](BoardModel& b) {
         b.addFault(ReplyFault::late(std::chrono::milliseconds(150), -1, -1));
         awaitRequests(b, 6);  // a few exchanges answered late before the fault ends
     },
     [](BoardModel& b) { b.clearFaults(); }, "", ""},
    {"replies later than every attempt",
     [](BoardModel& b) { b.addFault(ReplyFault::late(std::chrono::milliseconds(3000), -1, -1)); },
     [](BoardModel& b) { b.clearFaults(); }, "UsbDio 1 error -103 Communication timeout",
     "Communication timeout"},
    {"bad check byte", [](BoardModel& b) { b.addFault(ReplyFault::badCheckByte(-1, -1)); },
     [](BoardModel& b) { b.clearFaults(); }, "UsbDio 1 error -6 Message CRC invalid",
     "Message CRC invalid"},
    {"missing preamble", [](BoardModel& b) { b.addFault(ReplyFault::missingPreamble(-1, -1)); },
     [](BoardModel& b) { b.clearFaults(); }, "UsbDio 1 error -3 Message missing preamble",
     "Message missing preamble"},
    statusCase(-1, "UsbDio 1 error -1 Device is busy", "Device is busy"),
    statusCase(-2, "UsbDio 1 error -2 Message size invalid", "Message size invalid"),
    statusCase(-3, "UsbDio 1 error -3 Message missing preamble", "Message missing preamble"),
    statusCase(-4, "UsbDio 1 error -4 Message parameter count not as expected",
               "Message parameter count not as expected"),
    statusCase(-5, "UsbDio 1 error -5 Message parameter type not as expected",
               "Message parameter type not as expected"),
    statusCase(-6, "UsbDio 1 error -6 Message CRC invalid", "Message CRC invalid"),
    statusCase(-7, "UsbDio 1 error -7 IO point number outside range",
               "IO point number outside range"),
    statusCase(-8, "UsbDio 1 error -8 Specified command invalid", "Specified command invalid"),
    statusCase(-9, "UsbDio 1 error -9 Timeout on i2c bus", "Timeout on i2c bus"),
    statusCase(-10, "UsbDio 1 error -10 Detected IO expanders does not match expected",
               "Detected IO expanders does not match expected"),
    statusCase(-11, "UsbDio 1 error -11 invalid parameter value", "invalid parameter value"),
    statusCase(-12, "UsbDio 1 error -12 USB protocol error", "USB protocol error"),
    statusCase(-13, "UsbDio 1 error -13 Flash memory read/write error",
               "Flash memory read/write error"),
    statusCase(-14, "UsbDio 1 error -14 Watchdog reset occured", "Watchdog reset occured"),
    // A status byte no board should send is a failure all the same.
    statusCase(-15, "UsbDio 1 error -15 Unknown Error", "Unknown Error"),
    statusCase(5, "UsbDio 1 error 5 Unknown Error", "Unknown Error"),
    statusCase(-128, "UsbDio 1 error -128 Unknown Error", "Unknown Error"),
    // Read at an open only: the board is unplugged first. Its re-opens fail with -13,
    // told once with what to do.
    {"bad configuration block CRC",
     [](BoardModel& b) {
         b.setBlockCrcBroken(true);
         unplugAndReplug(b);
     },
     [](BoardModel& b) { b.setBlockCrcBroken(false); },
     "usbdio board \"SIM-X1\" (port 1-1) opens but its start-up fails: error -13 Flash memory "
     "read/write error; its configuration block is damaged; re-write it or replace the board",
     "Communication timeout"},
    {"busy: held by another process",
     [](BoardModel& b) {
         simbus::SimBus::instance().detach("1-1");
         simbus::SimBus::instance().replug("1-1");
         g_holder = usbhid::hid_open(0x04D8, b.identity().productId, L"SIM-X1", nullptr);
     },
     [](BoardModel&) {
         usbhid::hid_close(g_holder);
         g_holder = nullptr;
     },
     "usbdio error -1 Device is busy \n", "Communication timeout"},
    {"unplug in the middle of a transaction",
     [](BoardModel& b) {
         // The next reply comes late; the board goes while the plug-in waits for it.
         const size_t before = b.received().size();
         b.addFault(ReplyFault::late(std::chrono::milliseconds(80), -1, 1));
         EXPECT_TRUE(korvel::test::waitUntil([&] { return b.received().size() > before; },
                                             std::chrono::seconds(20),
                                             std::chrono::milliseconds(1)))
             << "no request while the reply was late";
         simbus::SimBus::instance().detach("1-1");
     },
     [](BoardModel& b) {
         b.clearFaults();
         simbus::SimBus::instance().replug("1-1");
     },
     "UsbDio 1 error -103 Communication timeout", "Communication timeout"},
    // Input 6 bounces 200 times and comes to rest where it was, among reports of input
    // window 0 every millisecond.
    {"chattering input",
     [](BoardModel& b) {
         b.setChatter(std::chrono::milliseconds(1));
         for (int i = 0; i < 200; ++i) {
             b.setInput(6, i % 2 != 0);
         }
         awaitRequests(b, 6);
     },
     [](BoardModel& b) { b.setChatter(std::chrono::milliseconds(0)); }, "", ""},
    {"burst of unasked reports", [](BoardModel& b) { b.sendInputReports(500); }, [](BoardModel&) {},
     "", ""},
};

class BoardFaultTest : public SimPluginTest, public ::testing::WithParamInterface<FaultCase> {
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
    const FaultCase& c = GetParam();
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
    c.start(*model_);
    if (*c.log != '\0') {
        const bool logged = waitForLog(c.log);
        EXPECT_TRUE(logged) << "log line " << c.log;
        if (!logged) {
            for (const std::string& line : logTexts(recorder_)) {
                ADD_FAILURE() << "logged: " << line;
            }
        }
    }
    if (*c.message != '\0') {
        // The device status when the report is built: the fault while the thread ends,
        // the stopped thread once it has ended.
        HostRequestRecord report;
        from_ = faulted;
        ASSERT_TRUE(waitForDocument(kFailed, &report));
        EXPECT_TRUE(
            report.data.find(std::string("Message=\"") + c.message + "\"") != std::string::npos ||
            report.data.find("Message=\"API thread has stopped running\"") != std::string::npos)
            << report.data;
    }
    // While the fault lasts the host releases output 3 and gives output 0 a hold: the
    // board must come back with them as their holds say.
    host_->write(outputOrder(1, 3, 0, 9, nowSeconds(), 0));
    host_->write(outputOrder(1, 0, 1, 10, nowSeconds(), 0));
    const uint64_t ended = recorder_.nextSequence();
    c.end(*model_);
    if (*c.message != '\0') {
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

INSTANTIATE_TEST_SUITE_P(Faults, BoardFaultTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& param) {
                             std::string name;
                             for (const char* p = param.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name + "_" + std::to_string(param.index);
                         });

}  // namespace
}  // namespace korvel::host::testing
