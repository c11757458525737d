// The real korvel.so on a real USB stack: loaded by the host stand-in inside the test
// guest, with gadget boards on the dummy USB bus. Open numbering the boards with their
// documents, an input change, an output order and its release seen on the board, boards
// plugged in after Open found at their arrival (while another is away, 5 s after Open,
// and again and again without a descriptor or thread left behind), and a board
// re-plugged onto the other port keeping its number.
#include <dirent.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/board_ini.h"
#include "device/usb_dio_device.h"
#include "host/plugin_test_support.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "plugin_on_usb.h"
#include "support/process_counts.h"
#include "usb_rig.h"

namespace korvel::usbrig {
namespace {

using host::kServiceConfig;
using host::kServiceEvent;
using host::testing::inputEventDocument;
using host::testing::kModuleDocument;
using host::testing::nowSeconds;
using host::testing::outputDocument;
using host::testing::outputOrder;
using host::testing::timeIn;
using host::testing::withoutTimes;
using test::entriesOf;

// A second extended board, on the second UDC, for boards of one type.
BoardSetup boardD() {
    return {"korvel_d",  "dummy_udc.1",           "extended", kExtendedBoardProductId,
            "KV-D-0004", "Korvel extended board", false};
}

// Board INI file: the whole text.
std::string iniText() {
    std::ifstream file(kIniFile);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The documents of these boards, in the configuration document and the status report.
std::string pointNames(const char* element, size_t count, const char* flag) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += std::string("<") + element + " Number=\"" + std::to_string(i) + "\" Name=\"" +
                element + " " + std::to_string(i + 1) + "\" " + flag + "=\"0\"";
        if (std::string(element) == "Output") {
            text += std::string(" Relay=\"") + (i == 0 ? "1" : "0") + "\"";
        }
        text += " />";
    }
    return text;
}

std::string extendedConfig(int number, const std::string& serial) {
    return "<Device Number=\"" + std::to_string(number) + "\" Name=\"Extended IO\" Serial=\"" +
           serial +
           "\" Firmware=\"2.31\" Button=\"1\" PowerSupply=\"1\"><Trigger Inputs=\"8\" "
           "Outputs=\"4\">" +
           pointNames("Input", 8, "NormallyClosed") + pointNames("Output", 4, "NormallyLow") +
           "</Trigger></Device>";
}

std::string poeConfig(int number, const std::string& serial) {
    std::string ports;
    for (int i = 0; i < 4; ++i) {
        ports += "<Port Number=\"" + std::to_string(i) + "\" Name=\"Port " + std::to_string(i + 1) +
                 "\" />";
    }
    return "<Device Number=\"" + std::to_string(number) + "\" Name=\"PoE Switch IO\" Serial=\"" +
           serial +
           "\" Firmware=\"3.02\" Button=\"0\" PowerSupply=\"0\"><Trigger Inputs=\"4\" "
           "Outputs=\"2\">" +
           pointNames("Input", 4, "NormallyClosed") + pointNames("Output", 2, "NormallyLow") +
           "</Trigger><PoE MaxPower=\"0\">" + ports + "</PoE></Device>";
}

std::string watchdog(const char* source) {
    return std::string("<Watchdog Source=\"") + source + "\" Enabled=\"1\" Timeout=\"35\" />";
}

std::string configDocument(const std::string& devices, const std::string& watchdogs) {
    return "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\">" + devices +
           "</Devices><Watchdogs ID=\"4390912\">" + watchdogs + "</Watchdogs></Kalo>";
}

std::string poeWorking(int number) {
    std::string ports;
    for (int i = 0; i < 4; ++i) {
        ports +=
            "<Port Number=\"" + std::to_string(i) + "\" Current=\"0\" Voltage=\"0\" Power=\"0\" />";
    }
    return "<Device Number=\"" + std::to_string(number) +
           "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\"><PoE Temperature=\"0\">" + ports +
           "</PoE></Device>";
}

// Binds a running gadget to a UDC other than its own: the board comes in on another port.
void plugInto(const Gadget& gadget, const std::string& udc) {
    std::ofstream file("/sys/kernel/config/usb_gadget/" + gadget.setup().name + "/UDC");
    file << udc << '\n';
    file.flush();
    ASSERT_TRUE(file) << "cannot bind " << gadget.setup().name << " to " << udc;
}

// usbfs locks this process holds: its descriptors of device nodes that carry a flock.
size_t usbfsLocks() {
    size_t count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string fd = entry->d_name;
            char target[256];
            const ssize_t n =
                ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
            if (n <= 0 ||
                std::string(target, static_cast<size_t>(n)).rfind("/dev/bus/usb/", 0) != 0) {
                continue;
            }
            std::ifstream info("/proc/self/fdinfo/" + fd);
            for (std::string line; std::getline(info, line);) {
                if (line.rfind("lock:", 0) == 0 && line.find("FLOCK") != std::string::npos) {
                    ++count;
                    break;
                }
            }
        }
        ::closedir(dir);
    }
    return count;
}

using Clock = std::chrono::steady_clock;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// When libusb's own departure notice for a board comes, on a context of this test's: to
// compare with the moment the plug-in's thread reports the board's failure.
class DepartureWatch final {
  public:
    explicit DepartureWatch(uint16_t productId) {
        if (libusb_init(&context_) != 0) {
            context_ = nullptr;
            return;
        }
        libusb_hotplug_register_callback(
            context_, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS, kBoardVendorId,
            productId, LIBUSB_HOTPLUG_MATCH_ANY, &DepartureWatch::onLeft, this, &handle_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                timeval tv{0, 100000};
                libusb_handle_events_timeout_completed(context_, &tv, nullptr);
            }
        });
    }
    ~DepartureWatch() {
        if (context_ == nullptr) {
            return;
        }
        stop_ = true;
        thread_.join();
        libusb_hotplug_deregister_callback(context_, handle_);
        libusb_exit(context_);
    }
    DepartureWatch(const DepartureWatch&) = delete;
    DepartureWatch& operator=(const DepartureWatch&) = delete;

    // The last departure seen, if one came after `since`.
    std::optional<Clock::time_point> leftAfter(Clock::time_point since) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (last_ && *last_ >= since) {
            return last_;
        }
        return std::nullopt;
    }

  private:
    static int LIBUSB_CALL onLeft(libusb_context*, libusb_device*, libusb_hotplug_event,
                                  void* self) {
        auto* watch = static_cast<DepartureWatch*>(self);
        std::lock_guard<std::mutex> lock(watch->mutex_);
        watch->last_ = Clock::now();
        return 0;
    }

    libusb_context* context_ = nullptr;
    libusb_hotplug_callback_handle handle_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::optional<Clock::time_point> last_;
};

// Median and largest of the figures.
std::string summary(std::vector<double> figures) {
    if (figures.empty()) {
        return "none";
    }
    std::sort(figures.begin(), figures.end());
    const size_t n = figures.size();
    const double median = n % 2 == 1 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2.0;
    char text[96];
    std::snprintf(text, sizeof text, "median %.0f ms, max %.0f ms over %zu", median, figures.back(),
                  n);
    return text;
}

TEST_F(PluginOnUsb, OpenNumbersTheAttachedBoardsAndSendsTheirDocuments) {
    plugIn(boardA());
    plugIn(boardB());
    host_->load();
    host_->open();
    const std::vector<HostRequestRecord> documents = recorder_.documents();
    ASSERT_GE(documents.size(), 3u);
    EXPECT_EQ(documents[0].service, kServiceConfig);
    EXPECT_EQ(documents[0].data, kModuleDocument);
    EXPECT_EQ(documents[1].service, kServiceConfig);
    // Numbered by port name (bus 1 before bus 2), each in a new INI section.
    EXPECT_EQ(documents[1].data,
              configDocument(extendedConfig(1, "KV-A-0001") + poeConfig(2, "KV-B-0002"),
                             watchdog("Extended IO") + watchdog("PoE Switch IO")));
    std::vector<std::string> reports;
    for (const std::string& text : documentTexts(kServiceEvent)) {
        if (text.find("MilliSeconds=") != std::string::npos) {
            reports.push_back(text);
        }
    }
    EXPECT_EQ(reports, std::vector<std::string>{statusReport(working(1) + poeWorking(2))});
    const std::vector<std::string> lines = host::testing::logTexts(recorder_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded and opened."), lines.end());
    EXPECT_EQ(iniText(),
              "[device0]\nserial=KV-A-0001\ntype=DIOX\n"
              "[device1]\nserial=KV-B-0002\ntype=DIOPOE\n");
}

TEST_F(PluginOnUsb, AnInputChangeOnTheBoardReachesTheHostAsItsEvent) {
    Gadget& a = plugIn(boardA());
    plugIn(boardB());
    startAndSettle();
    ASSERT_TRUE(a.setInput(2, false));  // raw 0: a closed contact, logical 1 by default
    HostRequestRecord event;
    // The board's first report of every input may still be on its way: wait for the change.
    ASSERT_TRUE(waitForDocument("<Input Number=\"2\" Alarm=\"1\"", &event));
    EXPECT_EQ(event.service, kServiceEvent);
    EXPECT_EQ(withoutTimes(event.data), inputEventDocument(1, 2, 1));
}

// The gadget does not tell what the plug-in writes to it; the board is opened from here
// once the plug-in has let it go, and shows its outputs as it holds them.
TEST_F(PluginOnUsb, AnOrderSwitchesAnOutputOnAndItsReleaseOffOnTheBoard) {
    Gadget& a = plugIn(boardA());
    startAndSettle();
    // Output 1 is held by action 7; output 2 is held by action 8 until a release time.
    host_->write(outputOrder(1, 1, 1, 7, 77, 250));
    HostRequestRecord on;
    ASSERT_TRUE(waitForDocument("<Output Number=\"1\"", &on));
    EXPECT_EQ(on.data, outputDocument(1, 1, 1, "77", "250"));
    host_->write(outputOrder(1, 2, 1, 8, 78, 0));
    ASSERT_TRUE(waitForDocument("<Output Number=\"2\" Alarm=\"1\""));
    // The board holds output 2 on whatever became of the order: only the release can
    // switch it off.
    ASSERT_TRUE(a.setPoint(1, 2, 1));
    const int64_t release = nowSeconds() + 2;
    host_->write(outputOrder(1, 2, 0, 8, release, 0));
    HostRequestRecord off;
    ASSERT_TRUE(waitForDocument("<Output Number=\"2\"", &off));
    EXPECT_EQ(withoutTimes(off.data), outputDocument(1, 2, 0));
    EXPECT_GE(timeIn(off.data), release) << "never before the release time";
    // The document goes out as the order is taken; the board gets it with the next
    // exchange. Two more reports taken from now on end at least one exchange begun after.
    ASSERT_TRUE(a.setInput(7, true));  // its level at rest: changes nothing
    ASSERT_TRUE(a.waitSent(a.sent() + 2, kSlow));
    host_.reset();

    korvel::test::TempDir scratch("korvel-usb-plugin");
    setBoardIniPath(scratch.file("usbdio.ini"));
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice(a.setup().serial), NoError);
    // Raw levels, which the default polarity makes the logical ones.
    std::vector<int32_t> outputs;
    for (size_t i = 0; i < device.getOutputCount(); ++i) {
        outputs.push_back(device.getOutput(i));
    }
    EXPECT_EQ(outputs, (std::vector<int32_t>{0, 1, 0, 0}));
}

TEST_F(PluginOnUsb, ABoardPluggedInWhileAnotherIsAwayIsFoundAtItsArrival) {
    Gadget& a = plugIn(boardA());
    startAndSettle();
    a.unplug();
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103 Communication timeout"));
    HostRequestRecord failed;
    ASSERT_TRUE(
        waitForDocument("<Device Number=\"1\" Time=\"*\" MilliSeconds=\"*\" Fail=\"1\"", &failed));
    // The reason is the device status when the report is built: the time-out, or the
    // stopped thread once the thread has ended.
    const std::string reason = withoutTimes(failed.data);
    EXPECT_TRUE(reason == statusReport("<Device Number=\"1\" Time=\"*\" MilliSeconds=\"*\" "
                                       "Fail=\"1\" Message=\"Communication timeout\" />") ||
                reason == statusReport("<Device Number=\"1\" Time=\"*\" MilliSeconds=\"*\" "
                                       "Fail=\"1\" Message=\"API thread has stopped running\" />"))
        << reason;
    ASSERT_TRUE(waitGone(a.setup().serial));
    skipToNow();
    // The pass its arrival brings finds the new board; the quick passes of the time-out
    // have found nothing, so this is the first configuration document since.
    plugIn(boardB());
    ASSERT_TRUE(waitForLog("usbdio KV-B-0002 opened successfully"));
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("<Devices ID=\"4390912\"><Device Number=\"1\" Name", &config));
    EXPECT_EQ(config.service, kServiceConfig);
    // Board 1 stays registered while it is away; a failed board has no watchdog entry.
    EXPECT_EQ(config.data,
              configDocument(extendedConfig(1, "KV-A-0001") + poeConfig(2, "KV-B-0002"),
                             watchdog("PoE Switch IO")));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument("MilliSeconds=", &report));
    EXPECT_EQ(withoutTimes(report.data), statusReport(poeWorking(2)));
    EXPECT_EQ(iniText(),
              "[device0]\nserial=KV-A-0001\ntype=DIOX\n"
              "[device1]\nserial=KV-B-0002\ntype=DIOPOE\n");
}

TEST_F(PluginOnUsb, ABoardRepluggedOntoTheOtherPortKeepsItsNumber) {
    Gadget& a = plugIn(boardA());
    Gadget& d = plugIn(boardD());
    const std::vector<Record> before = recordsOf(d.setup().serial);
    ASSERT_FALSE(before.empty());
    const std::optional<std::string> portBefore = before.front().portName;
    startAndSettle();
    // Both extended: with board 1 gone, a board matched by anything but its serial would
    // take the first section of its type, and number 1.
    d.unplug();
    ASSERT_TRUE(waitForLog("UsbDio 2 error -103 Communication timeout"));
    a.unplug();
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103 Communication timeout"));
    ASSERT_TRUE(waitGone(d.setup().serial));
    ASSERT_TRUE(waitGone(a.setup().serial));
    skipToNow();
    plugInto(d, a.setup().udc);
    ASSERT_TRUE(waitForLog("usbdio KV-D-0004 opened successfully"));
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("<Devices ID=\"4390912\"><Device Number=\"1\" Name", &config));
    EXPECT_EQ(config.data,
              configDocument(extendedConfig(1, "KV-A-0001") + extendedConfig(2, "KV-D-0004"),
                             watchdog("Extended IO")));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument("MilliSeconds=", &report));
    EXPECT_EQ(withoutTimes(report.data), statusReport(working(2)));
    EXPECT_EQ(iniText(),
              "[device0]\nserial=KV-A-0001\ntype=DIOX\n"
              "[device1]\nserial=KV-D-0004\ntype=DIOX\n");
    const std::vector<Record> records = recordsOf(d.setup().serial);
    ASSERT_FALSE(records.empty());
    EXPECT_NE(records.front().portName, portBefore) << "the board came back on its own port";
}

// Bound 5 s after Open, with the detection timer at its 300 s: only the arrival notice can
// bring the pass, and its document comes in about 200 ms plus the pass.
TEST_F(PluginOnUsb, ABoardBoundAfterOpenReachesTheHostSoon) {
    plugIn(boardA());
    Gadget& b = plugIn(boardB());
    b.unplug();
    ASSERT_TRUE(waitGone(b.setup().serial));
    startAndSettle();
    std::this_thread::sleep_for(5s);
    const uint64_t from = recorder_.nextSequence();
    const auto bound = Clock::now();
    b.plug();
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("<Watchdogs", &config, 60s));
    EXPECT_GE(config.sequence, from);
    EXPECT_NE(config.data.find(poeConfig(2, "KV-B-0002")), std::string::npos) << config.data;
    std::printf("bind to configuration document: %.0f ms\n",
                millisecondsBetween(bound, config.time));
    EXPECT_LT(config.time - bound, 60s) << "long before the 300 s pass";
    ASSERT_TRUE(waitForDocument(statusReport(poeWorking(2))));
}

// One board pulled out and plugged back 20 times: each time the same number, found from
// its arrival; nothing of the plug-in's piles up. Also measures whether libusb's own
// departure notice comes before the failure the board's thread reports.
TEST_F(PluginOnUsb, TwentyUnplugAndPlugCyclesKeepTheNumberAndLeaveNothingBehind) {
    plugIn(boardA());
    Gadget& b = plugIn(boardB());
    startAndSettle();
    DepartureWatch departures(b.setup().productId);
    // The first cycle's pass may start what later ones reuse (the USB event thread).
    b.unplug();
    ASSERT_TRUE(waitForLog("UsbDio 2 error -103"));
    b.plug();
    ASSERT_TRUE(waitForLog("usbdio KV-B-0002 opened successfully"));
    ASSERT_TRUE(waitForDocuments(statusReport(poeWorking(2)),
                                 "<Device Number=\"2\"><PoE><Port Number=\"3\""));
    const size_t descriptors = entriesOf("/proc/self/fd");
    const size_t threads = entriesOf("/proc/self/task");
    const size_t locks = usbfsLocks();
    EXPECT_EQ(locks, 2u) << "one usbfs lock per open board";

    std::vector<double> arrivals;
    std::vector<double> failures;
    std::vector<double> leaveNotices;
    for (int cycle = 0; cycle < 20; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const auto pulled = Clock::now();
        b.unplug();
        HostRequestRecord failed;
        ASSERT_TRUE(waitFor(
            [](const HostRequestRecord& r) {
                return r.isLogText() && r.text().find("UsbDio 2 error -103") != std::string::npos;
            },
            &failed, kSlow));
        failures.push_back(millisecondsBetween(pulled, failed.time));
        ASSERT_TRUE(waitGone(b.setup().serial));
        if (const auto left = departures.leftAfter(pulled)) {
            leaveNotices.push_back(millisecondsBetween(pulled, *left));
        }
        const auto bound = Clock::now();
        b.plug();
        HostRequestRecord config;
        ASSERT_TRUE(waitForDocument("<Watchdogs", &config, kSlow));
        arrivals.push_back(millisecondsBetween(bound, config.time));
        EXPECT_NE(config.data.find(poeConfig(2, "KV-B-0002")), std::string::npos) << config.data;
        ASSERT_TRUE(waitForDocuments(statusReport(poeWorking(2)),
                                     "<Device Number=\"2\"><PoE><Port Number=\"3\""));
    }
    // The last cycle's board at work: a change of one of its inputs reaches the host.
    skipToNow();
    ASSERT_TRUE(b.setInput(1, false));
    EXPECT_TRUE(waitForDocument("<Device Number=\"2\"><Trigger><Input Number=\"1\" Alarm=\"1\""));
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors) << "descriptors";
    EXPECT_EQ(entriesOf("/proc/self/task"), threads) << "threads";
    EXPECT_EQ(usbfsLocks(), locks) << "usbfs locks";
    std::printf("bind to configuration document: %s\n", summary(arrivals).c_str());
    std::printf("unbind to the failure logged by the board's thread: %s\n",
                summary(failures).c_str());
    std::printf("unbind to libusb's departure notice: %s\n", summary(leaveNotices).c_str());
}

}  // namespace
}  // namespace korvel::usbrig
