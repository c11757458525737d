// The plug-in end to end: korvel-sim.so loaded by the host stand-in, an extended board
// (number 1) and a PoE board (number 2) on the simulated bus, and each way from a board's
// change or a host's order to the host checked by the exact documents the host receives.
// (Linked with the plug-in's objects only for the simulated bus; the plug-in itself is the
// loaded library.)
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "sim_plugin_support.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;

constexpr const char* kStatusBothWorking =
    "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\">"
    "<Device Number=\"1\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" />"
    "<Device Number=\"2\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\"><PoE Temperature=\"0\">"
    "<Port Number=\"0\" Current=\"0\" Voltage=\"0\" Power=\"0\" />"
    "<Port Number=\"1\" Current=\"0\" Voltage=\"0\" Power=\"0\" />"
    "<Port Number=\"2\" Current=\"0\" Voltage=\"0\" Power=\"0\" />"
    "<Port Number=\"3\" Current=\"0\" Voltage=\"0\" Power=\"0\" /></PoE></Device>"
    "</Devices></Kalo>";

class PluginEndToEndTest : public SimPluginTest {
  protected:
    void SetUp() override {
        extended_ = attach("1-1", BoardModel::extended(), "SIM-X1");
        poe_ = attach("1-2", BoardModel::poe(), "SIM-P2");
    }

    // Load, Open, the lent threads; then until the boards' first reports are in.
    void startAndSettle() {
        startLikeServer();
        ASSERT_TRUE(waitForDocument("<Device Number=\"2\"><PoE><Port Number=\"3\""));
        skipToNow();
    }

    // Until the board's API thread is in its loop, where it takes what the board sends
    // unasked (before that it is dropped): it has begun its second exchange. Looks again
    // every few milliseconds, as waitForPoint does.
    static bool waitUntilInItsLoop(BoardModel& board) {
        return korvel::test::waitUntil(
            [&board] {
                const std::vector<boardsim::StateExchange> exchanges = board.stateExchanges();
                return std::count_if(exchanges.begin(), exchanges.end(),
                                     [](const auto& e) { return e.write && e.offset == 0; }) >= 2;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(5));
    }

    std::shared_ptr<BoardModel> extended_;
    std::shared_ptr<BoardModel> poe_;
};

TEST_F(PluginEndToEndTest, OpenNumbersTheBoardsAndSendsModuleConfigurationAndStatusInOrder) {
    host_->load();
    host_->open();
    const std::vector<HostRequestRecord> documents = recorder_.documents();
    ASSERT_GE(documents.size(), 3u);
    EXPECT_EQ(documents[0].service, kServiceConfig);
    EXPECT_EQ(documents[0].data, kModuleDocument);
    EXPECT_EQ(documents[1].service, kServiceConfig);
    const std::string config = documents[1].data;
    EXPECT_EQ(
        config.find("<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
                    "Name=\"Extended IO\" Serial=\"BLK-SIM-X1\" Firmware=\"2.31\" Button=\"1\" "
                    "PowerSupply=\"1\"><Trigger Inputs=\"8\" Outputs=\"4\">"),
        0u)
        << config;
    EXPECT_NE(config.find("<Device Number=\"2\" Name=\"PoE Switch IO\" Serial=\"BLK-SIM-P2\""),
              std::string::npos);
    EXPECT_NE(config.find("</Devices><Watchdogs ID=\"4390912\">"
                          "<Watchdog Source=\"Extended IO\" Enabled=\"1\" Timeout=\"35\" />"
                          "<Watchdog Source=\"PoE Switch IO\" Enabled=\"1\" Timeout=\"35\" />"
                          "</Watchdogs></Kalo>"),
              std::string::npos)
        << config;
    // The status report follows the boards' first events (the threads start in between).
    const std::vector<std::string> reports = documentTexts(kServiceEvent);
    std::vector<std::string> statusReports;
    for (const std::string& text : reports) {
        if (text.find("<Kalo Delta=\"0\">") != std::string::npos) {
            statusReports.push_back(text);
        }
    }
    EXPECT_EQ(statusReports, std::vector<std::string>{kStatusBothWorking});
    const std::vector<std::string> lines = logTexts(recorder_);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Loaded and opened."), lines.end());

    // The file holds what the host was sent; the INI file numbers the boards.
    TiXmlDocument file;
    ASSERT_TRUE(file.LoadFile(workDir_.dir().file("korvel.xml").c_str()));
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    file.Accept(&printer);
    EXPECT_EQ(printer.Str(), config);
    const auto ini = korvel::test::readFile(workDir_.dir().file("usbdio/usbdio.ini"));
    ASSERT_TRUE(ini.has_value());
    EXPECT_NE(ini->find("serial=SIM-X1"), std::string::npos);
}

TEST_F(PluginEndToEndTest, AnInputChangeBecomesOneEventDocument) {
    startAndSettle();
    extended_->setInput(3, false);  // raw 0: a closed contact, logical 1 by default
    ASSERT_TRUE(waitForLog("index 3 state 1 normal state 1"));
    HostRequestRecord event;
    ASSERT_TRUE(waitForDocument("<Input Number=\"3\" Alarm=\"1\"", &event));
    EXPECT_EQ(event.service, kServiceEvent);
    EXPECT_EQ(withoutTimes(event.data), inputEventDocument(1, 3, 1));
}

TEST_F(PluginEndToEndTest, ButtonsAndPowerSupplyAlarmsAreReportedOnTheDevice) {
    startAndSettle();
    extended_->setButton(1, false);
    HostRequestRecord event;
    ASSERT_TRUE(waitForDocument("Button=", &event));
    EXPECT_EQ(withoutTimes(event.data),
              "<?xml ?><Kalo><Devices ID=\"4390912\"><Device Number=\"1\" Button=\"1\" "
              "Time=\"*\" Milliseconds=\"*\" /></Devices></Kalo>");
    extended_->setPoint(code::PsAlarm, 1, 0);
    ASSERT_TRUE(waitForDocument("PowerSupply=\"1\"", &event));
    extended_->setPoint(code::PsAlarm, 1, 1);
    ASSERT_TRUE(waitForDocument("PowerSupply=\"0\"", &event));
    EXPECT_EQ(withoutTimes(event.data),
              "<?xml ?><Kalo><Devices ID=\"4390912\"><Device Number=\"1\" PowerSupply=\"0\" "
              "Time=\"*\" Milliseconds=\"*\" /></Devices></Kalo>");
}

TEST_F(PluginEndToEndTest, AnOutputIsHeldUntilTheReleaseTimeOfItsLastHold) {
    startAndSettle();
    const uint16_t rest = *extended_->point(code::Output, 1);
    host_->write(outputOrder(1, 1, 1, 5, 77, 250));
    HostRequestRecord on;
    ASSERT_TRUE(waitForDocument("<Output Number=\"1\"", &on));
    EXPECT_EQ(on.data, outputDocument(1, 1, 1, "77", "250"));
    ASSERT_TRUE(waitForPoint(*extended_, code::Output, 1, static_cast<uint16_t>(rest ^ 1)));

    // A second action on the same output, then the first lets go at once: still held.
    host_->write(outputOrder(1, 1, 1, 6, 78, 0));
    host_->write(outputOrder(1, 1, 0, 5, 1, 0));
    const int64_t release = nowSeconds() + 2;
    host_->write(outputOrder(1, 1, 0, 6, release, 0));
    HostRequestRecord off;
    ASSERT_TRUE(waitForDocument("<Output Number=\"1\"", &off));
    EXPECT_EQ(withoutTimes(off.data), outputDocument(1, 1, 0));
    EXPECT_GE(timeIn(off.data), release) << "never before the release time";
    EXPECT_TRUE(waitForPoint(*extended_, code::Output, 1, rest));
}

TEST_F(PluginEndToEndTest, WatchdogAnswersFeedTheBoardsAndCloseLeavesThemAtZero) {
    startAndSettle();
    host_->writeWatchdogAnswer();
    EXPECT_TRUE(waitForPoint(*extended_, code::Watchdog, 0, 35000));
    EXPECT_TRUE(waitForPoint(*poe_, code::Watchdog, 0, 35000));
    host_->close();
    // Close writes 0 into the table; the API threads still carry it to the boards.
    EXPECT_TRUE(waitForPoint(*extended_, code::Watchdog, 0, 0));
    EXPECT_TRUE(waitForPoint(*poe_, code::Watchdog, 0, 0));
}

// A board that reports an error while its thread keeps running is failed and no longer
// fed, so that its hardware watchdog restarts it; its report names the notice. The other
// board is still fed.
TEST_F(PluginEndToEndTest, ABoardFailedByItsOwnNoticeIsNoLongerFedAndReportsTheNotice) {
    startAndSettle();
    ASSERT_TRUE(waitUntilInItsLoop(*extended_));
    host_->writeWatchdogAnswer();
    ASSERT_TRUE(waitForPoint(*extended_, code::Watchdog, 0, 35000));
    ASSERT_TRUE(waitForPoint(*poe_, code::Watchdog, 0, 35000));
    extended_->sendErrorNotice(-9);
    ASSERT_TRUE(waitForLog("UsbDio 1 error -9 "));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusMark, &report));
    EXPECT_NE(withoutTimes(report.data)
                  .find("<Device Number=\"1\" Time=\"*\" MilliSeconds=\"*\" Fail=\"1\" "
                        "Message=\"Timeout on i2c bus\" />"),
              std::string::npos)
        << report.data;
    const int armings = extended_->watchdogArmings();
    host_->writeWatchdogAnswer();
    // Writing the value a watchdog holds stores 65535: the working board sees it.
    EXPECT_TRUE(waitForPoint(*poe_, code::Watchdog, 0, 65535));
    // An output order posted after the answer: once the failed board shows it, every
    // change of its table made before has gone to it as well.
    host_->write(outputOrder(1, 2, 1, 9, nowSeconds(), 0));
    ASSERT_TRUE(waitForPoint(*extended_, code::Output, 2, 0));
    EXPECT_EQ(extended_->point(code::Watchdog, 0), 35000);
    EXPECT_EQ(extended_->watchdogArmings(), armings);
}

// A board without a watchdog point is listed among the watchdogs (it has PoE ports) as
// not enabled, and a watchdog answer leaves it alone.
TEST_F(PluginEndToEndTest, APoeBoardWithoutAWatchdogIsListedAsNotEnabled) {
    attach("1-3", BoardModel::poe(2, false), "SIM-P3")->setName("PoE without watchdog");
    startAndSettle();
    const std::string config = documentTexts(kServiceConfig).back();
    EXPECT_NE(config.find("<Watchdogs ID=\"4390912\">"
                          "<Watchdog Source=\"Extended IO\" Enabled=\"1\" Timeout=\"35\" />"
                          "<Watchdog Source=\"PoE Switch IO\" Enabled=\"1\" Timeout=\"35\" />"
                          "<Watchdog Source=\"PoE without watchdog\" Enabled=\"0\" "
                          "Timeout=\"35\" /></Watchdogs>"),
              std::string::npos)
        << config;
    host_->writeWatchdogAnswer();
    EXPECT_TRUE(waitForPoint(*extended_, code::Watchdog, 0, 35000));
}

// A watchdog never fed holds 0; writing 0 again would store 65535 and arm it at shutdown.
TEST_F(PluginEndToEndTest, CloseLeavesAnUnfedWatchdogAtZero) {
    startAndSettle();
    host_->close();
    host_->unload();
    EXPECT_EQ(extended_->point(code::Watchdog, 0), 0);
    EXPECT_EQ(poe_->point(code::Watchdog, 0), 0);
}

TEST_F(PluginEndToEndTest, ADiskAlarmLightsTheRaidLedItsStorageDocumentNames) {
    startAndSettle();
    host_->ioctl(2, "<Kalo><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage></Kalo>");
    const uint16_t rest = *extended_->point(code::RaidLed, 1);
    host_->write(
        "<Kalo><Storage><Disk Name=\"SDA\" Alarm=\"1\"/><Disk Name=\"sda\" "
        "Alarm=\"1\"/></Storage></Kalo>");
    // A lit LED flashes: it leaves its rest level, the other LEDs stay.
    EXPECT_TRUE(waitForPoint(*extended_, code::RaidLed, 1, static_cast<uint16_t>(rest ^ 1)));
    for (size_t led : {0u, 2u, 3u}) {
        EXPECT_EQ(extended_->point(code::RaidLed, led), rest) << "LED " << led;
    }
}

TEST_F(PluginEndToEndTest, APoeFaultIsAnEventAndMakesTheBoardFailInTheNextReport) {
    startAndSettle();
    poe_->setPoint(code::PoeStatus, 0, 0x00E3);
    HostRequestRecord event;
    ASSERT_TRUE(waitForDocument("<PoE><Port Number=\"0\"", &event));
    EXPECT_EQ(withoutTimes(event.data),
              "<?xml ?><Kalo><Devices ID=\"4390912\"><Device Number=\"2\"><PoE>"
              "<Port Number=\"0\" Present=\"1\" Powered=\"1\" Fault=\"1\" Class=\"3\" "
              "OverPower=\"0\" OverCurrent=\"0\" UnderVoltage=\"0\" Reset=\"0\" Time=\"*\" "
              "Milliseconds=\"*\" /></PoE></Device></Devices></Kalo>");
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusMark, &report));
    EXPECT_NE(withoutTimes(report.data)
                  .find("<Device Number=\"2\" Time=\"*\" MilliSeconds=\"*\" Fail=\"1\" "
                        "Message=\"PoE port 1 faulted\"><PoE Temperature=\"0\">"),
              std::string::npos)
        << report.data;
    EXPECT_EQ(report.data.find("<Device Number=\"1\""), std::string::npos) << "not due";
}

// The report is posted before the orders of its document, so it would come before their
// output event.
TEST_F(PluginEndToEndTest, APollReportsEveryWorkingBoardBeforeTheOrdersOfItsDocument) {
    startAndSettle();
    const struct {
        const char* poll;
        bool reported;
    } cases[] = {{"1", true}, {"0", false}, {"-2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.poll);
        const std::string alarm = c.reported ? "1" : "0";
        host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"" + std::string(c.poll) +
                     "\"><Device Number=\"1\"><Trigger><Output Number=\"0\" Time=\"5\" "
                     "Milliseconds=\"0\" Alarm=\"" +
                     alarm + "\" Action=\"1\"/></Trigger></Device></Devices></Kalo>");
        HostRequestRecord report;
        const uint64_t written = from_;
        if (c.reported) {
            ASSERT_TRUE(waitForDocument(kStatusMark, &report));
            EXPECT_EQ(withoutTimes(report.data), kStatusBothWorking);
        }
        ASSERT_TRUE(waitForDocument("<Output Number=\"0\" Alarm=\"" + alarm + "\""));
        if (!c.reported) {
            from_ = written;
            EXPECT_FALSE(waitForDocument(kStatusMark, &report, std::chrono::milliseconds(0)))
                << report.data;
        }
        skipToNow();
    }
}

TEST_F(PluginEndToEndTest, ACommandForNoRegisteredBoardIsDropped) {
    startAndSettle();
    host_->write(outputOrder(7, 0, 1, 1, 5, 0));
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusMark));
    host_->close();
    for (const std::string& text : documentTexts(kServiceEvent)) {
        EXPECT_EQ(text.find("Output"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace korvel::host::testing
