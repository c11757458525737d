// The real korvel.so on a real USB stack: loaded by the host stand-in inside the test
// guest, with gadget boards on the dummy USB bus. Open numbering the boards with their
// documents, an input change, an output order and its release seen on the board, a board
// plugged in after Open and found by the quick pass of an unplug, and a board re-plugged
// onto the other port keeping its number. The plug-in keeps its board INI file at
// /etc/usbdio/usbdio.ini: in the guest that directory is a tmpfs of the guest's own, and
// these tests refuse to run anywhere else.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "device/board_ini.h"
#include "device/usb_dio_device.h"
#include "host/plugin_test_support.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "usb_rig.h"

namespace korvel::usbrig {
namespace {

using host::HostRequestRecord;
using host::kServiceConfig;
using host::kServiceEvent;
using host::testing::nowSeconds;
using host::testing::outputOrder;
using host::testing::withoutTimes;

constexpr const char* kIniDir = "/etc/usbdio";
constexpr const char* kIniFile = "/etc/usbdio/usbdio.ini";
// A board on the guest's bus: opening, a time-out, a pass, all are slow under emulation.
constexpr auto kSlow = std::chrono::seconds(120);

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

std::string working(int number) {
    return "<Device Number=\"" + std::to_string(number) +
           "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" />";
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

std::string statusReport(const std::string& devices) {
    return "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\">" + devices + "</Devices></Kalo>";
}

// Binds a running gadget to a UDC other than its own: the board comes in on another port.
void plugInto(const Gadget& gadget, const std::string& udc) {
    std::ofstream file("/sys/kernel/config/usb_gadget/" + gadget.setup().name + "/UDC");
    file << udc << '\n';
    file.flush();
    ASSERT_TRUE(file) << "cannot bind " << gadget.setup().name << " to " << udc;
}

bool onGuestTmpfs(const char* path) {
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

class PluginOnUsb : public host::testing::PluginTest {
  protected:
    void SetUp() override {
        // The plug-in writes the board INI file under /etc: only the guest's own will do.
        ASSERT_TRUE(onGuestTmpfs(kIniDir))
            << kIniDir << " is not a tmpfs: these tests run only inside the USB test guest";
        std::remove(kIniFile);  // every test numbers its boards afresh
    }
    ~PluginOnUsb() override {
        host_.reset();  // closed and unloaded before its boards leave the bus
        gadgets_.clear();
    }

    Gadget& plugIn(BoardSetup setup) {
        gadgets_.push_back(std::make_unique<Gadget>(std::move(setup)));
        return *gadgets_.back();
    }

    // The next record from `from_` on that matches; later waits look past it.
    bool waitFor(const std::function<bool(const HostRequestRecord&)>& match,
                 HostRequestRecord* found, std::chrono::milliseconds limit) {
        HostRequestRecord record;
        if (!recorder_.waitForRecord(from_, match, limit, &record)) {
            return false;
        }
        from_ = record.sequence + 1;
        if (found != nullptr) {
            *found = record;
        }
        return true;
    }
    // A document whose text (times replaced) holds `part`.
    bool waitForDocument(const std::string& part, HostRequestRecord* found = nullptr,
                         std::chrono::milliseconds limit = kSlow) {
        return waitFor(
            [&part](const HostRequestRecord& r) {
                return r.isDocument() && withoutTimes(r.data).find(part) != std::string::npos;
            },
            found, limit);
    }
    bool waitForLog(const std::string& part, std::chrono::milliseconds limit = kSlow) {
        return waitFor(
            [&part](const HostRequestRecord& r) {
                return r.isLogText() && r.text().find(part) != std::string::npos;
            },
            nullptr, limit);
    }
    void skipToNow() { from_ = recorder_.nextSequence(); }

    // Documents of a service so far, times replaced.
    std::vector<std::string> documentTexts(uint32_t service) const {
        return host::testing::documentTexts(recorder_, service);
    }

    // Load, Open and the lent threads; then until the first status report is in.
    void startAndSettle() {
        startLikeServer();
        ASSERT_TRUE(waitForDocument("<Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number"));
        skipToNow();
    }

    std::vector<std::unique_ptr<Gadget>> gadgets_;
    uint64_t from_ = 0;
};

TEST_F(PluginOnUsb, OpenNumbersTheAttachedBoardsAndSendsTheirDocuments) {
    plugIn(boardA());
    plugIn(boardB());
    host_->load();
    host_->open();
    const std::vector<HostRequestRecord> documents = recorder_.documents();
    ASSERT_GE(documents.size(), 3u);
    EXPECT_EQ(documents[0].service, kServiceConfig);
    EXPECT_EQ(documents[0].data,
              "<?xml ?><Kalo Delta=\"0\"><Modules><Module Name=\"Korvel\" ID=\"4390912\" "
              "Version=\"20.12.8.0\" /></Modules></Kalo>");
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
    EXPECT_EQ(withoutTimes(event.data),
              "<?xml ?><Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger>"
              "<Input Number=\"2\" Alarm=\"1\" Time=\"*\" Milliseconds=\"*\" />"
              "</Trigger></Device></Devices></Kalo>");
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
    EXPECT_EQ(on.data,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kalo><Devices ID=\"4390912\">"
              "<Device Number=\"1\"><Trigger><Output Number=\"1\" Alarm=\"1\" Time=\"77\" "
              "Milliseconds=\"250\"/></Trigger></Device></Devices></Kalo>");
    host_->write(outputOrder(1, 2, 1, 8, 78, 0));
    ASSERT_TRUE(waitForDocument("<Output Number=\"2\" Alarm=\"1\""));
    // The board holds output 2 on whatever became of the order: only the release can
    // switch it off.
    ASSERT_TRUE(a.setPoint(1, 2, 1));
    const int64_t release = nowSeconds() + 2;
    host_->write(outputOrder(1, 2, 0, 8, release, 0));
    HostRequestRecord off;
    ASSERT_TRUE(waitForDocument("<Output Number=\"2\"", &off));
    EXPECT_EQ(withoutTimes(off.data),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kalo><Devices ID=\"4390912\">"
              "<Device Number=\"1\"><Trigger><Output Number=\"2\" Alarm=\"0\" Time=\"*\" "
              "Milliseconds=\"*\"/></Trigger></Device></Devices></Kalo>");
    const std::string offTime = off.data.substr(off.data.find("Time=\"") + 6, 10);
    EXPECT_GE(std::stoll(offTime), release) << "never before the release time";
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

TEST_F(PluginOnUsb, ABoardPluggedInAfterOpenIsFoundByTheQuickPassOfAnUnplug) {
    Gadget& a = plugIn(boardA());
    startAndSettle();
    plugIn(boardB());  // nothing looks for it for 300 s
    skipToNow();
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
    // The pass a second after the time-out finds the new board.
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

TEST_F(PluginOnUsb, ABoardReplugedOntoTheOtherPortKeepsItsNumber) {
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

}  // namespace
}  // namespace korvel::usbrig
