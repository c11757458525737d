// Board numbers and the board registry: which board a pass finds again (by its USB
// serial, blanks at its ends aside), which board keeps a number two boards claim, what a
// refused board reports, and the documents that may or may not make placeholders.
// korvel-sim.so through the host stand-in, boards on the simulated bus.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sim_plugin_support.h"
#include "support/temp_dir.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class PluginNumberingTest : public SimPluginTest {
  protected:
    void writeIni(const std::string& text) {
        ::mkdir(workDir_.dir().file("usbdio").c_str(), 0755);  // may be there already
        korvel::test::writeFile(workDir_.dir().file("usbdio/usbdio.ini"), text);
    }
    std::string lastConfig() {
        const std::vector<std::string> configs = documentTexts(kServiceConfig);
        return configs.empty() ? std::string() : configs.back();
    }
};

TEST_F(PluginNumberingTest, OpenGoesOnWhenTheHostThrowsOnTheModuleDocument) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    recorder_.setThrowing(kServiceConfig, true);
    host_->load();
    host_->open();
    const std::vector<std::string> lines = logTexts(recorder_);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Open failed"), std::string::npos) << line;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "usbdio SIM-X1 opened successfully"),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded and opened."), lines.end());
    const std::vector<std::string> events = documentTexts(kServiceEvent);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
                        "Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>"),
              events.end());
    const auto file = korvel::test::readFile(workDir_.dir().file("korvel.xml"));
    ASSERT_TRUE(file.has_value());
    EXPECT_NE(file->find("Serial=\"BLK-SIM-X1\""), std::string::npos) << *file;
}

// The INI file keeps the serial as its parser reads it, without the blanks at its ends;
// a board whose USB serial has them must still find its own section.
TEST_F(PluginNumberingTest, BlanksAtTheEndsOfAUsbSerialDoNotHideItsSection) {
    writeIni(
        "[device0]\nserial=SIM-GONE\ntype=DIOX\n"
        "[device2]\nserial=SIM-X1\ntype=DIOX\n");
    attach("1-1", BoardModel::extended(), " SIM-X1 ");
    host_->load();
    host_->open();
    const std::string config = lastConfig();
    EXPECT_NE(config.find("<Device Number=\"3\" Name=\"Extended IO\" Serial=\"BLK- SIM-X1 \""),
              std::string::npos)
        << config;
    EXPECT_EQ(occurrences(config, "<Device Number="), 1u) << config;
    const auto ini = korvel::test::readFile(workDir_.dir().file("usbdio/usbdio.ini"));
    ASSERT_TRUE(ini.has_value());
    EXPECT_NE(ini->find("serial=SIM-GONE"), std::string::npos) << "section 0 left alone";
}

// Without a writable INI file the sections of the run are remembered, under the serial
// as the file would keep it.
TEST_F(PluginNumberingTest, BlanksAtTheEndsOfAUsbSerialKeepItsNumberWhenTheIniFileIsReadOnly) {
    korvel::test::writeFile(workDir_.dir().file("usbdio"), "a file where the directory goes");
    attach("1-1", BoardModel::extended(), "SIM-X1 ");
    attach("1-2", BoardModel::poe(), "SIM-P2");
    host_->load();
    host_->open();
    const std::string config = lastConfig();
    EXPECT_NE(config.find("<Device Number=\"1\" Name=\"Extended IO\" Serial=\"BLK-SIM-X1 \""),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("<Device Number=\"2\" Name=\"PoE Switch IO\""), std::string::npos)
        << config;
    EXPECT_EQ(occurrences(config, "<Device Number="), 2u) << config;
}

// A storage document applies its elements to the boards there are; a number no board has
// is skipped, not made a placeholder.
TEST_F(PluginNumberingTest, AStorageDocumentMakesNoPlaceholders) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    skipToNow();
    host_->ioctl(2,
                 "<Kalo><Devices ID=\"4390912\">"
                 "<Device Number=\"4\" Name=\"Elsewhere\"><Trigger Inputs=\"2\"/></Device>"
                 "<Device Number=\"1\"><Trigger><Input Number=\"0\" Name=\"Hall\"/></Trigger>"
                 "</Device></Devices></Kalo>");
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("<Watchdogs", &config));
    EXPECT_NE(config.data.find("<Input Number=\"0\" Name=\"Hall\""), std::string::npos)
        << config.data;
    EXPECT_EQ(config.data.find("<Device Number=\"4\""), std::string::npos) << config.data;
}

// Board 1 is unplugged and another board of its type takes its INI section: the new
// board takes its number, its settings and the host's hold on its outputs.
TEST_F(PluginNumberingTest, AReplacementBoardTakesTheNumberOfAnUnpluggedOne) {
    writeSettings(
        "<Device Number=\"1\"><Trigger><Input Number=\"2\" Name=\"Door\"/></Trigger></Device>");
    auto old = attach("1-1", BoardModel::extended(), "SIM-X1");
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    host_->write(outputOrder(1, 1, 1, 7, nowSeconds(), 0));
    ASSERT_TRUE(waitForPoint(*old, code::Output, 1, 0)) << "the host holds output 1";
    skipToNow();

    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    auto replacement = attach("1-3", BoardModel::extended(), "SIM-X7");
    ASSERT_TRUE(waitForLog("usbdio SIM-X7 opened successfully", std::chrono::seconds(60)));
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("<Watchdogs", &config));
    EXPECT_NE(config.data.find("<Device Number=\"1\" Name=\"Extended IO\" Serial=\"BLK-SIM-X7\""),
              std::string::npos)
        << config.data;
    EXPECT_NE(config.data.find("<Input Number=\"2\" Name=\"Door\""), std::string::npos)
        << config.data;
    EXPECT_EQ(occurrences(config.data, "<Device Number="), 1u) << config.data;
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusMark, &report));
    EXPECT_EQ(withoutTimes(report.data),
              "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
              "Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>");
    EXPECT_TRUE(waitForPoint(*replacement, code::Output, 1, 0)) << "the hold stays with board 1";
    for (const std::string& line : logTexts(recorder_)) {
        EXPECT_EQ(line.find("is in use"), std::string::npos) << line;
    }
}

// Board 1 comes back while its INI section was given board 2's number, and board 2
// runs: board 1 is refused. It stays board 1, failed, with the conflict as its reason;
// korvel.xml keeps one element per number; and the refusal does not end the back-off,
// so the passes keep coming soon after. Given its section back, it works again.
TEST_F(PluginNumberingTest, ABoardRefusedItsNumberStaysFailedUnderItsOwn) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    attach("1-2", BoardModel::extended(), "SIM-X2");
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    ASSERT_TRUE(lastConfig().find("<Device Number=\"2\" Name=\"Extended IO\" "
                                  "Serial=\"BLK-SIM-X2\"") != std::string::npos)
        << lastConfig();
    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    writeIni(
        "[device0]\nserial=SIM-X2\ntype=DIOX\n"
        "[device1]\nserial=SIM-X1\ntype=DIOX\n");
    skipToNow();
    simbus::SimBus::instance().replug("1-1");
    ASSERT_TRUE(
        waitForLog("usbdio SIM-X1: board number 2 is in use by SIM-X2", std::chrono::seconds(60)));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusMark, &report));
    EXPECT_EQ(withoutTimes(report.data),
              "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
              "Time=\"*\" MilliSeconds=\"*\" Fail=\"1\" Message=\"Board number 2 is in use by "
              "SIM-X2\" /></Devices></Kalo>");
    const std::string config = lastConfig();
    EXPECT_EQ(occurrences(config, "<Device Number=\"2\""), 1u) << config;
    EXPECT_NE(config.find("<Device Number=\"1\" Name=\"Extended IO\" Serial=\"BLK-SIM-X1\""),
              std::string::npos)
        << config;
    EXPECT_NE(config.find("<Device Number=\"2\" Name=\"Extended IO\" Serial=\"BLK-SIM-X2\""),
              std::string::npos)
        << config;
    EXPECT_EQ(config.find("<Device Number=\"0\""), std::string::npos) << config;
    // The next pass comes within seconds (300 s had the refusal ended the back-off) and
    // refuses it again, without a second report.
    skipToNow();
    ASSERT_TRUE(
        waitForLog("usbdio SIM-X1: board number 2 is in use by SIM-X2", std::chrono::seconds(60)));
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusMark, &report));
    EXPECT_EQ(withoutTimes(report.data),
              "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"2\" "
              "Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>")
        << "board 2 still works; a failed board is not polled";
    // Its section given back, the same board opens under its own number again.
    writeIni(
        "[device0]\nserial=SIM-X1\ntype=DIOX\n"
        "[device1]\nserial=SIM-X2\ntype=DIOX\n");
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(90)));
    ASSERT_TRUE(waitForDocument(kStatusMark, &report));
    EXPECT_EQ(withoutTimes(report.data),
              "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
              "Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>");
    const std::string again = lastConfig();
    EXPECT_EQ(occurrences(again, "<Device Number=\"1\""), 1u) << again;
    EXPECT_EQ(occurrences(again, "<Device Number=\"2\""), 1u) << again;
}

// A board whose thread has ended but which is still attached keeps its number: board 2
// times out and stays on the bus, its INI section has gone to board 1, and the pass that
// finds board 1 back refuses it rather than hand it board 2's entry.
TEST_F(PluginNumberingTest, ABoardWhoseThreadEndedWhileAttachedKeepsItsNumber) {
    attach("1-1", BoardModel::extended(), "SIM-X1");
    auto second = attach("1-2", BoardModel::extended(), "SIM-X2");
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    writeIni(
        "[device0]\nserial=SIM-GONE\ntype=OTHER\n"
        "[device1]\nserial=SIM-X1\ntype=DIOX\n"
        "[device2]\nserial=SIM-X2\ntype=DIOX\n");
    // Back, and refused while board 2 runs.
    simbus::SimBus::instance().replug("1-1");
    ASSERT_TRUE(
        waitForLog("usbdio SIM-X1: board number 2 is in use by SIM-X2", std::chrono::seconds(60)));
    skipToNow();
    second->addFault(boardsim::ReplyFault::silence());
    ASSERT_TRUE(waitForLog("UsbDio 2 error -103"));
    HostRequestRecord next;
    ASSERT_TRUE(recorder_.waitForRecord(
        from_,
        [](const HostRequestRecord& r) {
            return r.isLogText() && r.text().rfind("usbdio SIM-X1", 0) == 0;
        },
        std::chrono::seconds(60), &next));
    EXPECT_EQ(next.text(), "usbdio SIM-X1: board number 2 is in use by SIM-X2")
        << "board 2's entry was given away while it is attached";
}

// Twelve boards: the eleventh and twelfth take sections device10 and device11 and the
// numbers 11 and 12 by the same rule as the first ten, and keep them across a restart. A
// site whose eleventh board ran as 0 before sees it move to 11: its element under 0 stays
// as a placeholder.
TEST_F(PluginNumberingTest, TheEleventhAndLaterBoardsGetNumbersOfTheirOwn) {
    writeSettings("<Device Number=\"0\" Name=\"Ran as 0\"><Trigger Inputs=\"8\"/></Device>");
    std::vector<std::string> serials;
    for (int i = 1; i <= 12; ++i) {
        const std::string two = (i < 10 ? "0" : "") + std::to_string(i);
        serials.push_back("SIM-X" + two);
        attach("1-" + two, BoardModel::extended(), serials.back());  // ports in text order
    }
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
        if (run == 1) {
            host_->close();
            restartHost();
        }
        startLikeServer();
        ASSERT_TRUE(waitForLog("Loaded and opened."));
        const std::string config = lastConfig();
        const auto ini = korvel::test::readFile(workDir_.dir().file("usbdio/usbdio.ini"));
        ASSERT_TRUE(ini.has_value());
        for (int number = 1; number <= 12; ++number) {
            const std::string& serial = serials[static_cast<size_t>(number - 1)];
            EXPECT_NE(config.find("<Device Number=\"" + std::to_string(number) +
                                  "\" Name=\"Extended IO\" Serial=\"BLK-" + serial + "\""),
                      std::string::npos)
                << serial;
            EXPECT_NE(ini->find("[device" + std::to_string(number - 1) + "]\nserial=" + serial),
                      std::string::npos)
                << serial;
        }
        EXPECT_EQ(occurrences(*ini, "[device"), 12u) << *ini;
        EXPECT_NE(config.find("<Device Number=\"0\" Name=\"Ran as 0\"><Trigger Inputs=\"8\" />"),
                  std::string::npos);
        EXPECT_EQ(occurrences(config, "<Device Number="), 13u);
        host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
        HostRequestRecord report;
        ASSERT_TRUE(waitForDocument(kStatusMark, &report));
        const std::string status = withoutTimes(report.data);
        for (int number = 1; number <= 12; ++number) {
            EXPECT_NE(status.find("<Device Number=\"" + std::to_string(number) +
                                  "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\""),
                      std::string::npos)
                << number;
        }
        for (const std::string& line : logTexts(recorder_)) {
            EXPECT_EQ(line.find("is in use by"), std::string::npos) << line;
        }
    }
}

// A new board for which every section device0..device9 belongs to a board of another
// type is numbered 0, and the log says so once, with what to do.
TEST_F(PluginNumberingTest, ABoardWithoutAFreeSectionIsNumberedZeroAndTheLogSaysWhy) {
    std::string text;
    for (int n = 0; n <= 9; ++n) {
        text += "[device" + std::to_string(n) + "]\nserial=SIM-GONE" + std::to_string(n) +
                "\ntype=OTHER\n";
    }
    writeIni(text);
    attach("1-1", BoardModel::extended(), "SIM-X1");
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    EXPECT_NE(lastConfig().find("<Device Number=\"0\" Name=\"Extended IO\" Serial=\"BLK-SIM-X1\""),
              std::string::npos)
        << lastConfig();
    // Another pass: a time-out of the board, which is back at once.
    simbus::SimBus::instance().detach("1-1");
    simbus::SimBus::instance().replug("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 0 error -103"));
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    size_t told = 0;
    for (const HostRequestRecord& line : recorder_.logLines()) {
        if (line.text().find("usbdio board SIM-X1 (type \"DIOX\"): no section of the board INI "
                             "file ") == 0) {
            ++told;
            EXPECT_EQ(line.level, 75);
            EXPECT_NE(line.text().find("is free (device0 to device9 each belong to a board of "
                                       "another type), so it is numbered 0; to free one, stop "
                                       "the server and delete the section of a board"),
                      std::string::npos)
                << line.text();
        }
    }
    EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace korvel::host::testing
