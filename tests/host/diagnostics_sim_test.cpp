// What the plug-in says when something does not work: a board it sees but cannot open
// (why, and what to do, once per board and cause), host commands and storage documents
// it refuses in part or whole, and how many boards Open found. korvel-sim.so through the
// host stand-in, with boards on the simulated bus.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "detection_waits.h"
#include "sim_plugin_support.h"
#include "support/waiting_child.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
using korvel::test::WaitingChild;

class PluginDiagnosticsTest : public SimPluginTest {
  protected:
    ~PluginDiagnosticsTest() override { DetectionWaits::uninstall(); }

    // Log lines at `level` containing `part`.
    size_t linesWith(int32_t level, const std::string& part) const {
        size_t n = 0;
        for (const HostRequestRecord& line : recorder_.logLines()) {
            n += line.level == level && line.text().find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
};

constexpr const char* kRefusedLine =
    "usbdio board \"SIM-P2\" at sim:1-2 cannot be opened: Permission denied; the server's user "
    "needs read and write access to the node: install the udev rule 60-korvel.rules, add "
    "the user to group korvel, replug the board and restart the server";

TEST_F(PluginDiagnosticsTest, OpenSaysWhyABoardCannotBeOpenedAndCountsTheBoards) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    attach("1-2", BoardModel::poe(), "SIM-P2");
    simbus::SimBus::instance().setOpenRefusal("1-2", EACCES);
    host_->load();
    host_->open();
    EXPECT_EQ(linesWith(75, kRefusedLine), 1u);
    EXPECT_EQ(linesWith(25, "usbdio: 2 boards found, 1 opened"), 1u);
    // A board this plug-in holds itself is tried by every pass and is not news.
    EXPECT_EQ(linesWith(75, "SIM-X1"), 0u);
}

// As a board whose node this process may not open shows itself: no strings readable, so
// enumeration lists no serial for it.
TEST_F(PluginDiagnosticsTest, ABoardWithoutAReadableSerialIsToldByItsNodeAndPort) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    simbus::SimBus::instance().setStringsReadable("1-1", false);
    simbus::SimBus::instance().setOpenRefusal("1-1", EACCES);
    host_->load();
    host_->open();
    EXPECT_EQ(linesWith(75,
                        "usbdio board at sim:1-1 (port 1-1) cannot be opened: Permission "
                        "denied; the server's user needs read and write access"),
              1u);
    EXPECT_EQ(linesWith(25, "usbdio: 1 board found, 0 opened"), 1u);
}

TEST_F(PluginDiagnosticsTest, OpenWithoutBoardsSaysSo) {
    host_->load();
    host_->open();
    EXPECT_EQ(linesWith(25, "usbdio: no boards found"), 1u);
}

// The same cause is told once, however many passes meet it, and again after the board
// has opened in between.
TEST_F(PluginDiagnosticsTest, EachCauseIsToldOnceUntilTheBoardOpens) {
    attach("1-2", BoardModel::poe(), "SIM-P2");
    auto& bus = simbus::SimBus::instance();
    bus.setOpenRefusal("1-2", EACCES);
    ASSERT_TRUE(DetectionWaits::install(2));
    host_->load();
    host_->open();
    host_->startEventLoop();
    ASSERT_TRUE(DetectionWaits::waitForMore(3));
    const char* refused = "board \"SIM-P2\" at sim:1-2 cannot be opened: Permission denied";
    EXPECT_EQ(linesWith(75, refused), 1u);

    bus.setOpenRefusal("1-2", 0);
    ASSERT_TRUE(waitForLog("usbdio SIM-P2 opened successfully"));
    bus.detach("1-2");
    ASSERT_TRUE(waitForLog("error -103"));
    bus.replug("1-2");
    bus.setOpenRefusal("1-2", EACCES);
    ASSERT_TRUE(DetectionWaits::waitForMore(5));
    EXPECT_EQ(linesWith(75, refused), 2u);
}

// A process of this test with the name it chose for itself (its /proc comm): a holder
// whose pid is real and nobody else's.
class NamedChild : public WaitingChild {
  public:
    explicit NamedChild(const std::string& name)
        : WaitingChild([&name] { return ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0; }) {}
};

// Names a local program chose: \x1b[1A moves a terminal's cursor up, \r and \x1b[2K
// wipe the line, so the rest would stand as a line of its own.
constexpr const char* kForgingName = "\x1b[1A\r\x1b[2Kfake";
constexpr const char* kForgingNameShown = "\"\\x1b[1A\\x0d\\x1b[2Kfake\"";

// A busy board is told once with its holder, its name quoted and escaped; the board the
// plug-in holds itself, which every pass after Open finds busy, never.
TEST_F(PluginDiagnosticsTest, ABusyBoardIsToldOnceWithItsHolderAndItsOwnBoardsNever) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    attach("1-2", BoardModel::poe(), "SIM-P2");
    NamedChild holder(kForgingName);
    ASSERT_TRUE(holder.ok());
    auto& bus = simbus::SimBus::instance();
    bus.setOutsideHolder("1-2", holder.pid());
    ASSERT_TRUE(DetectionWaits::install(2));
    host_->load();
    host_->open();
    host_->startEventLoop();
    ASSERT_TRUE(DetectionWaits::waitForMore(4));
    EXPECT_EQ(linesWith(75,
                        "usbdio board \"SIM-P2\" at sim:1-2 cannot be opened: busy: held "
                        "by process " +
                            std::to_string(holder.pid()) + " " + kForgingNameShown +
                            "; stop the other program"),
              1u);
    EXPECT_EQ(linesWith(75, "SIM-P2"), 1u);
    EXPECT_EQ(linesWith(75, "SIM-X1"), 0u);

    bus.setOutsideHolder("1-2", 0);
    EXPECT_TRUE(waitForLog("usbdio SIM-P2 opened successfully"));
    ASSERT_TRUE(DetectionWaits::waitForMore(2));
    EXPECT_EQ(linesWith(75, "SIM-P2"), 1u) << "held by the plug-in now: not news";
}

// A new board whose HID open succeeds and whose start-up fails is told once per cause by
// its port, with the code and what to do, however many passes meet it; once the fault
// ends it opens as any board.
TEST_F(PluginDiagnosticsTest, ANewBoardWhoseStartUpFailsIsToldOncePerCause) {
    using boardsim::ReplyFault;
    struct Case {
        const char* name;
        std::function<void(BoardModel&)> start;
        const char* line;
    };
    const Case cases[] = {
        {"damaged configuration block", [](BoardModel& b) { b.setBlockCrcBroken(true); },
         "error -13 Flash memory read/write error; its configuration block is damaged; "
         "re-write it or replace the board"},
        {"IO layout refused", [](BoardModel& b) { b.addFault(ReplyFault::withStatus(-8, 5)); },
         "error -8 Specified command invalid; the board refuses a command of the start-up"},
        {"IO layout on a stuck bus",
         [](BoardModel& b) { b.addFault(ReplyFault::withStatus(-9, 5)); },
         "error -9 Timeout on i2c bus; the board's IO hardware does not answer"},
        {"no reply", [](BoardModel& b) { b.addFault(ReplyFault::silence()); },
         "error -103 Communication timeout; the board does not answer"},
        {"damaged messages", [](BoardModel& b) { b.addFault(ReplyFault::badCheckByte(-1, -1)); },
         "error -6 Message CRC invalid; its messages arrive damaged"},
    };
    auto board = attach("1-1", BoardModel::extended(), "SIM-X1");
    ASSERT_TRUE(DetectionWaits::install(2));
    host_->load();
    host_->open();
    host_->startEventLoop();
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully"));
    int fresh = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string serial = "SIM-Y" + std::to_string(++fresh);
        // A board the plug-in has not met: away, its number given up, then back faulty.
        auto& bus = simbus::SimBus::instance();
        bus.detach("1-1");
        ASSERT_TRUE(waitForLog("error -103"));
        board = attach("1-1", BoardModel::extended(), serial);
        c.start(*board);
        const std::string line =
            "usbdio board \"" + serial + "\" (port 1-1) opens but its start-up fails: " + c.line;
        ASSERT_TRUE(waitForLog(line, std::chrono::seconds(30)));
        ASSERT_TRUE(DetectionWaits::waitForMore(3));
        EXPECT_EQ(linesWith(75, line), 1u);
        board->clearFaults();
        board->setBlockCrcBroken(false);
        EXPECT_TRUE(waitForLog(" opened successfully", std::chrono::seconds(30)));
    }
}

const std::string kOutputFor(int device, int number, const char* extra = " Action=\"7\"") {
    return "<Device Number=\"" + std::to_string(device) + "\"><Trigger><Output Number=\"" +
           std::to_string(number) + "\" Time=\"100\" Milliseconds=\"0\" Alarm=\"1\"" + extra +
           "/></Trigger></Device>";
}

TEST_F(PluginDiagnosticsTest, RefusedHostCommandsAndDroppedOrdersAreLoggedWithTheReason) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    startLikeServer();
    struct Case {
        const char* name;
        std::string document;
        const char* line;
    };
    const Case cases[] = {
        {"does not parse", "<Kalo><Devices", "Host command refused: Error="},
        {"empty", "", "Host command refused: the document is empty"},
        {"another module's devices", "<Kalo><Devices ID=\"1\"/></Kalo>",
         "Host command refused: no Devices element with ID 4390912 and no Storage under "
         "<Kalo>; nothing done"},
        {"unknown board", devicesDocument(kOutputFor(5, 0)),
         "Host command: output 0 of board 5 dropped: no board 5 is known"},
        {"output the board lacks", devicesDocument(kOutputFor(1, 9)),
         "Host command: board 1 has no output 9 (it has 4, numbered from 0)"},
        {"output without an action", devicesDocument(kOutputFor(1, 0, "")),
         "Host command: 1 of 1 Output elements skipped: each needs integer Number, Time, "
         "Milliseconds, Alarm and Action"},
        {"device without a number",
         "<Kalo><Devices ID=\"4390912\"><Device><Trigger/></Device></Devices></Kalo>",
         "Host command: a Device at line 1 skipped: it has no integer Number"},
        {"PoE port of a board without PoE",
         devicesDocument(
             "<Device Number=\"1\"><PoE><Port Number=\"3\" Reset=\"1\"/></PoE></Device>"),
         "Host command: board 1 has no PoE port 3 (it has 0, numbered from 0)"},
        {"PoE port without a Number",
         devicesDocument("<Device Number=\"1\"><PoE><Port Reset=\"1\"/></PoE></Device>"),
         "Host command: a PoE Port of board 1 at line 1 skipped: it needs integer Number and "
         "Reset"},
        {"PoE port without a Reset",
         devicesDocument("<Device Number=\"1\"><PoE>\n<Port Number=\"0\"/></PoE></Device>"),
         "Host command: a PoE Port of board 1 at line 2 skipped: it needs integer Number and "
         "Reset"},
        {"disk without an alarm", "<Kalo><Storage><Disk Name=\"sda\"/></Storage></Kalo>",
         "Host command: 1 of 1 Disk elements skipped: each needs a Name and an integer Alarm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        skipToNow();
        host_->write(c.document);
        EXPECT_TRUE(waitForLog(c.line, std::chrono::seconds(5)));
        EXPECT_GE(linesWith(50, c.line), 1u);
    }
}

TEST_F(PluginDiagnosticsTest, ACommandTakenWholeLogsNothing) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    startLikeServer();
    skipToNow();
    const uint64_t from = recorder_.nextSequence();
    // The board's last output, a PoE reset of port 0 (Reset 0: nothing to do) and a disk.
    host_->write(
        "<Kalo><Devices ID=\"4390912\" Poll=\"1\"><Device Number=\"1\">"
        "<Trigger><Output Number=\"3\" Time=\"100\" Milliseconds=\"0\" Alarm=\"1\" "
        "Action=\"7\"/></Trigger><PoE><Port Number=\"0\" Reset=\"0\"/></PoE></Device>"
        "</Devices><Storage><Disk Name=\"sda\" Alarm=\"1\"/></Storage></Kalo>");
    ASSERT_TRUE(waitForDocument("<Output Number=\"3\" Alarm=\"1\""));
    for (const HostRequestRecord& line : recorder_.logLines()) {
        if (line.sequence >= from) {
            EXPECT_EQ(line.text().find("Host command"), std::string::npos) << line.text();
        }
    }
}

TEST_F(PluginDiagnosticsTest, AnOrderBesideADroppedOneIsStillApplied) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    startLikeServer();
    skipToNow();
    host_->write(devicesDocument(kOutputFor(7, 0) + kOutputFor(1, 2)));
    EXPECT_TRUE(waitForLog("no board 7 is known"));
    EXPECT_TRUE(waitForDocument("<Output Number=\"2\" Alarm=\"1\""));
}

TEST_F(PluginDiagnosticsTest, RefusedStorageDocumentsAreLoggedWithTheReason) {
    startLikeServer();
    struct Case {
        const char* name;
        std::string document;
        const char* line;
    };
    const Case cases[] = {
        {"does not parse", "<Kalo><Storage>",
         "Storage document refused: Error reading Element value."},
        {"wrong end tag", "<Kalo><Storage></Kalo>",
         "Storage document refused: Error reading end tag. (line 1); nothing changed"},
        {"disk without a port", "<Kalo><Storage><Disk Name=\"sda\"/></Storage></Kalo>",
         "Storage document: the Disk at line 1 skipped: it needs a Name and an integer "
         "RaidPort"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        skipToNow();
        host_->ioctl(2, c.document);
        EXPECT_TRUE(waitForLog(c.line, std::chrono::seconds(5)));
        EXPECT_EQ(linesWith(50, c.line), 1u);
    }
}

bool hasControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

// Every text from outside that reaches a log line: USB serials, board texts, a product
// string, a process name, host commands and storage documents. No line carries a control
// byte but the line feed that ends "usbdio error" lines.
TEST_F(PluginDiagnosticsTest, NoLogLineCarriesAControlByteFromOutside) {
    const std::string bad = "\x1b[1A\r\x1b[2K\x07\x7f\n\t";
    auto named = BoardModel::extended();
    named->setName("").setProductString("P" + bad).setBlockText("T" + bad);
    attach("1-1", named, "X1" + bad);
    attach("1-2", BoardModel::poe(), "P2" + bad);
    attach("1-3", BoardModel::extended(), "X3" + bad);
    auto broken = attach("1-4", BoardModel::extended(), "X4" + bad);
    broken->setBlockCrcBroken(true);
    auto& bus = simbus::SimBus::instance();
    bus.setOpenRefusal("1-2", EACCES);
    NamedChild holder(kForgingName);
    ASSERT_TRUE(holder.ok());
    bus.setOutsideHolder("1-3", holder.pid());
    ASSERT_TRUE(DetectionWaits::install(2));
    startLikeServer();
    ASSERT_TRUE(DetectionWaits::waitForMore(2));
    for (const std::string& document : std::vector<std::string>{
             "<Kalo>" + bad + "<Devices", "<" + bad + "/>",
             "<Kalo><Devices ID=\"" + bad + "\"/></Kalo>",
             devicesDocument("<Device Number=\"" + bad + "\"><Trigger/></Device>")}) {
        host_->write(document);
    }
    for (const std::string& document :
         std::vector<std::string>{"<Kalo><Storage>" + bad, "<Kalo><Storage></" + bad + ">"}) {
        host_->ioctl(2, document);
    }
    bus.detach("1-1");
    ASSERT_TRUE(waitForLog("error -103"));
    ASSERT_TRUE(DetectionWaits::waitForMore(2));
    host_->close();

    size_t outside = 0;
    for (const HostRequestRecord& line : recorder_.logLines()) {
        std::string text = line.text();
        if (text.rfind("usbdio error ", 0) == 0 && !text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        EXPECT_FALSE(hasControlBytes(text)) << text;
        outside += text.find("\\x1b[1A") != std::string::npos ? 1 : 0;
    }
    // The serials of the opened, refused, busy and broken boards, the holder's name.
    EXPECT_GE(outside, 4u);
    EXPECT_EQ(
        linesWith(25, "usbdio X1\\x1b[1A\\x0d\\x1b[2K\\x07\\x7f\\x0a\\x09 opened successfully"),
        1u);
}

}  // namespace
}  // namespace korvel::host::testing
