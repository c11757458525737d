// Boards that go and come back, and the settings that survive them: an unplug with its
// communication time-out, the quick discovery pass and the recovery; a failed re-open
// followed by a good one; placeholders and korvel.xml across a restart; the outputs of
// a board opened again. korvel-sim.so through the host stand-in, as in the end-to-end test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "detection_waits.h"
#include "link/hid_access.h"
#include "sim_plugin_support.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/xml_check.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;

// The waits from the first quick one (1 s) on; empty without one.
std::vector<int32_t> fromQuickWait(const std::vector<int32_t>& waits) {
    const auto quick = std::find(waits.begin(), waits.end(), 1);
    return std::vector<int32_t>(quick, waits.end());
}

class PluginRecoveryTest : public SimPluginTest {
  protected:
    void SetUp() override { extended_ = attach("1-1", BoardModel::extended(), "SIM-X1"); }

    std::string statusOf(const HostRequestRecord& report) { return withoutTimes(report.data); }

    std::shared_ptr<BoardModel> extended_;
};

// Only status reports start so.
constexpr const char* kStatusReport =
    "<Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" Time";

constexpr const char* kWorking =
    "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" Time=\"*\" "
    "MilliSeconds=\"*\" Fail=\"0\" /></Devices></Kalo>";

TEST_F(PluginRecoveryTest, AnUnpluggedBoardFailsAndIsOpenedAgainSoonAfterItsReturn) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    skipToNow();
    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103 Communication timeout"));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    // The reason is the device status when the report is built: the time-out, or the
    // stopped thread once the thread has ended.
    const std::string failed = statusOf(report);
    EXPECT_TRUE(failed.find("Fail=\"1\" Message=\"Communication timeout\" />") !=
                    std::string::npos ||
                failed.find("Fail=\"1\" Message=\"API thread has stopped running\" />") !=
                    std::string::npos)
        << failed;
    const auto unplugged = std::chrono::steady_clock::now();
    simbus::SimBus::instance().replug("1-1");
    // The quick pass comes a second after the time-out, the next ones 2, 4, 8 ... s later:
    // far sooner than the 300 s of the ordinary period.
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged, std::chrono::seconds(100));
    const uint64_t reopened = from_;
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    EXPECT_EQ(statusOf(report), kWorking);
    // The same board number, and its inputs are reported again by the new thread, which
    // may come before the status report held back by the pass.
    from_ = reopened;
    EXPECT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"7\""));
    const std::string config = documentTexts(kServiceConfig).back();
    EXPECT_EQ(config.find("<Device Number=\"0\""), std::string::npos) << config;
}

TEST_F(PluginRecoveryTest, AFailedReOpenIsLoggedAndTheNextPassOpensTheSameBoard) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    // Back, but held by another program: enumeration lists it busy, the open fails.
    simbus::SimBus::instance().replug("1-1");
    usbhid::hid_device* holder =
        usbhid::hid_open(0x04D8, extended_->identity().productId, L"SIM-X1", nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(waitForLog("usbdio error -1 ", std::chrono::seconds(60)));
    usbhid::hid_close(holder);
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    EXPECT_EQ(statusOf(report), kWorking) << "one board, number 1, working";
    // korvel.xml still holds the board's element, not an emptied one.
    const std::string config = documentTexts(kServiceConfig).back();
    EXPECT_NE(config.find("<Device Number=\"1\" Name=\"Extended IO\" Serial=\"BLK-SIM-X1\""),
              std::string::npos)
        << config;
}

// Settings the host hands over while a board is away are neither lost from korvel.xml nor
// for the board's return: away with its thread stopped, and away after a refused re-open,
// when the device is closed and has no points to take them.
TEST_F(PluginRecoveryTest, SettingsHandedOverWhileABoardIsAwayAreKeptForItsReturn) {
    struct Case {
        const char* name;
        bool refusedReOpen;
        // Each case its own names and polarities: korvel.xml outlives a case.
        const char* inputName;
        const char* flag;   // "NormallyClosed" and "NormallyLow" handed over
        const char* shown;  // as the configuration document shows them
        uint16_t rest;      // output 1's raw level at rest with that polarity
    };
    const Case cases[] = {{"thread stopped", false, "Hall &amp; stairs", "5", "1", 0},
                          {"re-open refused", true, "Cellar &lt;2&gt;", "0", "0", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_->close();
        restartHost();
        startLikeServer();
        ASSERT_TRUE(waitForDocument(kWorking));
        simbus::SimBus::instance().detach("1-1");
        ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
        usbhid::hid_device* holder = nullptr;
        if (c.refusedReOpen) {
            simbus::SimBus::instance().replug("1-1");
            holder = usbhid::hid_open(0x04D8, extended_->identity().productId, L"SIM-X1", nullptr);
            ASSERT_NE(holder, nullptr);
            ASSERT_TRUE(waitForLog("usbdio error -1 ", std::chrono::seconds(60)));
        }
        skipToNow();
        const std::string name(c.inputName);
        host_->ioctl(2,
                     "<Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger>"
                     "<Input Number=\"2\" Name=\"" +
                         name + "\" NormallyClosed=\"" + c.flag +
                         "\"/><Output Number=\"1\" Name=\"" + name + " siren\" NormallyLow=\"" +
                         c.flag +
                         "\"/><Input Number=\"99\" "
                         "Name=\"Nowhere\"/></Trigger></Device></Devices></Kalo>");
        const std::string input =
            "<Input Number=\"2\" Name=\"" + name + "\" NormallyClosed=\"" + c.shown + "\" />";
        const std::string output =
            "<Output Number=\"1\" Name=\"" + name + " siren\" NormallyLow=\"" + c.shown + "\"";
        // Passes that try the refused board save the document too, before and after the
        // storage document: wait for the one that has it. The file is written after the
        // document goes out.
        HostRequestRecord config;
        ASSERT_TRUE(waitForDocument(input, &config));
        EXPECT_NE(config.data.find(output), std::string::npos) << config.data;
        EXPECT_EQ(config.data.find("Nowhere"), std::string::npos) << config.data;
        const std::string path = workDir_.dir().file("korvel.xml");
        std::optional<std::string> file;
        korvel::test::waitUntil(
            [&] {
                file = korvel::test::readFile(path);
                return file && file->find(input) != std::string::npos;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(5));
        ASSERT_TRUE(file.has_value());
        EXPECT_NE(file->find(input), std::string::npos) << *file;

        if (c.refusedReOpen) {
            usbhid::hid_close(holder);
        } else {
            simbus::SimBus::instance().replug("1-1");
        }
        ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
        // The document of the pass that opened it, or a later one.
        EXPECT_TRUE(waitForDocument(input, &config));
        EXPECT_NE(config.data.find(output), std::string::npos) << config.data;
        // The polarity reached the board.
        EXPECT_TRUE(waitForPoint(*extended_, code::Output, 1, c.rest));
    }
}

// A host may call Write from inside its callback, on the API thread of a board whose
// thread is ending, while the next discovery pass, which found the board attached again,
// waits for that very thread.
TEST_F(PluginRecoveryTest, WriteFromTheCallbackOfAnEndingBoardThreadIsNotHeldByThePass) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    std::atomic<bool> seen{false};
    std::promise<bool> answered;
    std::future<bool> answer = answered.get_future();
    std::promise<void> writerDone;
    std::thread writer;
    recorder_.setListener([&](const HostRequestRecord& r) {
        if (!r.isLogText() || r.text().find("UsbDio 1 error -100") == std::string::npos ||
            seen.exchange(true)) {
            return;
        }
        extended_->clearFaults();
        // The quick pass comes about a second after the time-out: by now it has found the
        // board and waits for this thread to end.
        std::this_thread::sleep_for(3s);
        writer = std::thread([&] {
            host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
            writerDone.set_value();
        });
        std::future<void> done = writerDone.get_future();
        answered.set_value(done.wait_for(10s) == std::future_status::ready);
    });
    extended_->addFault(boardsim::ReplyFault::silence());
    ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
    EXPECT_TRUE(answer.get()) << "Write waited for the discovery pass";
    recorder_.setListener(nullptr);
    writer.join();
    EXPECT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    DetectionWaits::uninstall();
}

// The back-off after a communication time-out, through the real timer and its passes,
// with a detection second of 2 ms: 1, 2, 4 ... 512 s, then 300 s; a pass that opens a
// board sets the next wait back to 300 s at once.
TEST_F(PluginRecoveryTest, AfterATimeOutThePassesBackOffAndAnOpenEndsTheBackOff) {
    ASSERT_TRUE(DetectionWaits::install(2));
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    size_t start = DetectionWaits::count();
    simbus::SimBus::instance().detach("1-1");
    const std::vector<int32_t> full = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 300, 300};
    std::vector<int32_t> waits = DetectionWaits::waitUntil(
        start,
        [&](const std::vector<int32_t>& w) { return fromQuickWait(w).size() >= full.size(); });
    waits = fromQuickWait(waits);
    waits.resize(std::min(waits.size(), full.size()));
    EXPECT_EQ(waits, full);

    simbus::SimBus::instance().replug("1-1");
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    ASSERT_TRUE(waitForDocument(kWorking));
    // Slower now, so that the board is back long before the back-off would end by itself.
    ASSERT_TRUE(DetectionWaits::install(20));
    start = DetectionWaits::count();
    simbus::SimBus::instance().detach("1-1");
    DetectionWaits::waitUntil(start, [](const std::vector<int32_t>& w) {
        return fromQuickWait(w).size() >= 3;  // 1, 2, 4
    });
    simbus::SimBus::instance().replug("1-1");
    waits = fromQuickWait(DetectionWaits::waitUntil(start, [](const std::vector<int32_t>& w) {
        const std::vector<int32_t> q = fromQuickWait(w);
        return std::find(q.begin(), q.end(), 300) != q.end();
    }));
    ASSERT_GE(waits.size(), 4u);
    // Doubling up to the pass that opened the board, then 300 at once.
    const auto reset = std::find(waits.begin(), waits.end(), 300);
    ASSERT_NE(reset, waits.end());
    std::vector<int32_t> doubling(waits.begin(), reset);
    ASSERT_GE(doubling.size(), 3u);
    ASSERT_LE(doubling.size(), 7u);
    for (size_t i = 0; i < doubling.size(); ++i) {
        EXPECT_EQ(doubling[i], 1 << i);
    }
    EXPECT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    DetectionWaits::uninstall();
}

// Board 1 fails and stays failing while board 2 is unplugged and plugged in again: the
// arrival pass opens board 2 and fails on board 1 (its replies stopped, or it is held by
// another program). That open must not end the quick passes board 1 waits for: once its
// fault is over it is back within a step of the back-off, not at the 300 s pass. One
// detection second lasts 250 ms: the 300 s pass would come 75 s on.
TEST_F(PluginRecoveryTest, ABoardStillFailingKeepsItsQuickPassesWhenAnotherBoardOpens) {
    struct Case {
        const char* name;
        bool held;  // else its replies stop
    };
    const Case cases[] = {{"replies stopped", false}, {"held by another program", true}};
    attach("1-2", BoardModel::poe(), "SIM-P2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host_->close();
        restartHost();
        ASSERT_TRUE(DetectionWaits::install(250));
        startLikeServer();
        ASSERT_TRUE(waitForLog("Loaded and opened."));
        usbhid::hid_device* holder = nullptr;
        if (c.held) {
            simbus::SimBus::instance().detach("1-1");
            ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
            simbus::SimBus::instance().replug("1-1");
            holder = usbhid::hid_open(0x04D8, extended_->identity().productId, L"SIM-X1", nullptr);
            ASSERT_NE(holder, nullptr);
            ASSERT_TRUE(waitForLog("usbdio error -1 ", std::chrono::seconds(60)));
        } else {
            extended_->addFault(boardsim::ReplyFault::silence());
            ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
        }
        simbus::SimBus::instance().detach("1-2");
        ASSERT_TRUE(waitForLog("UsbDio 2 error -103"));
        simbus::SimBus::instance().replug("1-2");
        ASSERT_TRUE(waitForLog("usbdio SIM-P2 opened successfully", std::chrono::seconds(60)));
        const size_t healedAt = DetectionWaits::count();
        if (c.held) {
            usbhid::hid_close(holder);
        } else {
            extended_->clearFaults();
        }
        const auto healed = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(40)));
        EXPECT_LT(std::chrono::steady_clock::now() - healed, std::chrono::seconds(30));
        // Both work: the next wait is the full period again.
        const std::vector<int32_t> waits =
            DetectionWaits::waitUntil(healedAt, [](const std::vector<int32_t>& w) {
                return std::find(w.begin(), w.end(), 300) != w.end();
            });
        ASSERT_FALSE(waits.empty());
        EXPECT_EQ(waits.back(), 300);
        skipToNow();
        host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
        HostRequestRecord report;
        ASSERT_TRUE(waitForDocument(kStatusReport, &report));
        const std::string status = statusOf(report);
        for (const char* number : {"1", "2"}) {
            EXPECT_NE(status.find(std::string("<Device Number=\"") + number +
                                  "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\""),
                      std::string::npos)
                << status;
        }
    }
    DetectionWaits::uninstall();
}

TEST_F(PluginRecoveryTest, PlaceholdersAndSettingsSurviveARestart) {
    korvel::test::writeFile(
        workDir_.dir().file("korvel.xml"),
        "<Other><Devices ID=\"1\"><Device Number=\"1\"><Trigger><Input Number=\"0\" "
        "Name=\"Wrong\"/></Trigger></Device></Devices>"
        "<Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Input Number=\"2\" Name=\"Door\" "
        "NormallyClosed=\"1\"/></Trigger></Device>"
        "<Device Number=\"3\" Name=\"Away\" Custom=\"kept\"><Trigger Inputs=\"2\"/></Device>"
        "</Devices></Other>");
    host_->load();
    host_->open();
    const std::string first = documentTexts(kServiceConfig).back();
    EXPECT_NE(first.find("<Input Number=\"2\" Name=\"Door\" NormallyClosed=\"1\" />"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("<Input Number=\"0\" Name=\"Input 1\""), std::string::npos);
    EXPECT_NE(first.find("<Device Number=\"3\" Name=\"Away\" Custom=\"kept\">"
                         "<Trigger Inputs=\"2\" /></Device></Devices>"),
              std::string::npos)
        << first;
    EXPECT_EQ(first.find("<Kalo Delta=\"0\">"), 8u) << "written with the root Kalo";
    host_->close();

    restartHost();
    host_->load();
    host_->open();
    EXPECT_EQ(documentTexts(kServiceConfig).back(), first) << "the same document again";
    // The placeholder is reported as a failed board; the attached one works.
    const std::vector<std::string> events = documentTexts(kServiceEvent);
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
                        "Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" /><Device Number=\"3\" "
                        "Time=\"*\" MilliSeconds=\"*\" Fail=\"1\" Message=\"The device is not "
                        "open for communication\" /></Devices></Kalo>"),
              events.end());
}

// Texts from a board and from a leniently read korvel.xml reach the configuration
// document and the file only as XML 1.0: the board's name in its element and in the
// Watchdog "Source", and every text of a placeholder's element.
TEST_F(PluginRecoveryTest, TheConfigurationDocumentIsXmlWhateverTheBoardsAndTheFileHold) {
    extended_->setName("Bad\x01name");
    writeSettings(
        "<Device Number=\"3\" Name=\"A&#x1;b\"><Trigger>t&#x2;u<!-- c\x03"
        "d --></Trigger></Device>");
    host_->load();
    host_->open();
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const std::string sent = documentTexts(kServiceConfig).back();
    EXPECT_EQ(korvel::test::xmlFault(sent), "") << sent;
    EXPECT_NE(sent.find("<Device Number=\"1\" Name=\"Bad" + r + "name\""), std::string::npos)
        << sent;
    EXPECT_NE(sent.find("<Watchdog Source=\"Bad" + r + "name\" Enabled=\"1\""), std::string::npos)
        << sent;
    EXPECT_NE(sent.find("<Device Number=\"3\" Name=\"A" + r + "b\"><Trigger>t" + r + "u<!-- c" + r +
                        "d --></Trigger></Device>"),
              std::string::npos)
        << sent;
    const auto file = korvel::test::readFile(workDir_.dir().file("korvel.xml"));
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(korvel::test::xmlFault(*file), "") << *file;
}

TEST_F(PluginRecoveryTest, APlaceholderGivesWayToItsBoardWhenItIsAttached) {
    // Board 2 is known from the file but not attached.
    writeSettings(
        "<Device Number=\"2\"><Trigger><Input Number=\"1\" Name=\"Gate\"/></Trigger></Device>");
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    // Another type than board 1: it takes the next INI section, not board 1's.
    auto second = attach("1-2", BoardModel::poe(), "SIM-P2");
    // A communication time-out of board 1 brings the next pass within a second.
    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("usbdio SIM-P2 opened successfully", std::chrono::seconds(60)));
    HostRequestRecord config;
    ASSERT_TRUE(waitForDocument("<Watchdogs", &config));
    EXPECT_NE(config.data.find("<Device Number=\"2\" Name=\"PoE Switch IO\" Serial=\"BLK-SIM-P2\""),
              std::string::npos)
        << config.data;
    EXPECT_NE(config.data.find("<Input Number=\"1\" Name=\"Gate\""), std::string::npos);
}

// Without a writable INI file every board still gets a number of its own, and none is
// left open outside the registry.
TEST_F(PluginRecoveryTest, BoardsKeepTheirOwnNumbersWhenTheIniFileCannotBeWritten) {
    korvel::test::writeFile(workDir_.dir().file("usbdio"), "a file where the directory goes");
    attach("1-2", BoardModel::poe(), "SIM-P2");
    host_->load();
    host_->open();
    const std::string config = documentTexts(kServiceConfig).back();
    EXPECT_NE(config.find("<Device Number=\"1\" Name=\"Extended IO\""), std::string::npos)
        << config;
    EXPECT_NE(config.find("<Device Number=\"2\" Name=\"PoE Switch IO\""), std::string::npos)
        << config;
    EXPECT_TRUE(simbus::SimBus::instance().isHeld("1-1"));
    EXPECT_TRUE(simbus::SimBus::instance().isHeld("1-2"));
}

// A board that reports a fault of its own is no longer fed; its hardware watchdog
// restarts it, the time-out brings a quick pass, and the re-open makes it work again:
// the restart reported once (-14, which fails nothing), the output the host holds on
// again, the board fed again. The firmware model's clock is moved past the time-out.
TEST_F(PluginRecoveryTest, AFaultyBoardIsLeftToItsWatchdogAndWorksAgainAfterTheRestart) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    host_->writeWatchdogAnswer();
    ASSERT_TRUE(waitForPoint(*extended_, code::Watchdog, 0, 35000));
    // The host holds output 2 on (raw 0 at the default polarity).
    host_->write(outputOrder(1, 2, 1, 4, nowSeconds(), 0));
    ASSERT_TRUE(waitForPoint(*extended_, code::Output, 2, 0));

    extended_->sendErrorNotice(-9);
    ASSERT_TRUE(waitForLog("UsbDio 1 error -9 Timeout on i2c bus"));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    EXPECT_EQ(statusOf(report),
              "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\" "
              "Time=\"*\" MilliSeconds=\"*\" Fail=\"1\" Message=\"Timeout on i2c bus\" />"
              "</Devices></Kalo>");
    // Not fed: once a later order has reached the board, so would have a new watchdog value.
    host_->writeWatchdogAnswer();
    host_->write(outputOrder(1, 3, 1, 5, nowSeconds(), 0));
    ASSERT_TRUE(waitForPoint(*extended_, code::Output, 3, 0));
    EXPECT_EQ(extended_->point(code::Watchdog, 0), 35000);
    EXPECT_EQ(extended_->watchdogArmings(), 1);

    skipToNow();
    const uint64_t restart = recorder_.nextSequence();
    extended_->advanceClock(35s);
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103 Communication timeout"));
    EXPECT_EQ(extended_->watchdogResets(), 1);
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    // The new thread reports the restart; the status report of the pass shows the board
    // working. Either may come first.
    HostRequestRecord line;
    ASSERT_TRUE(recorder_.waitForRecord(
        restart,
        [](const HostRequestRecord& r) {
            return r.isLogText() && r.text() == "UsbDio 1 error -14 Watchdog reset occured";
        },
        std::chrono::seconds(20), &line));
    EXPECT_EQ(line.level, 75);
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    EXPECT_EQ(statusOf(report), kWorking);
    // The restart left the outputs at rest: the held ones are switched on again.
    EXPECT_TRUE(waitForPoint(*extended_, code::Output, 2, 0));
    EXPECT_TRUE(waitForPoint(*extended_, code::Output, 3, 0));
    EXPECT_EQ(extended_->point(code::Output, 1), 1);
    // After the -14 line the board still works: a poll reports it, an answer feeds it.
    skipToNow();
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    EXPECT_EQ(statusOf(report), kWorking);
    host_->writeWatchdogAnswer();
    EXPECT_TRUE(waitForPoint(*extended_, code::Watchdog, 0, 35000));
    EXPECT_EQ(extended_->watchdogArmings(), 2);
}

// The host ends an action while its board is away and cannot be opened again (a failed
// open leaves the device without INI index and IO table): the hold is released at its
// time under the board's number and reported then; the board comes back with the output
// at rest, and no switching follows.
TEST_F(PluginRecoveryTest, AHoldThatExpiresWhileItsBoardIsAwayIsReleasedAtItsTime) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    host_->write(outputOrder(1, 1, 1, 7, nowSeconds(), 0));
    ASSERT_TRUE(waitForDocument("<Output Number=\"1\" Alarm=\"1\""));
    ASSERT_TRUE(waitForPoint(*extended_, code::Output, 1, 0));
    simbus::SimBus::instance().detach("1-1");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    simbus::SimBus::instance().replug("1-1");  // back, but held by another program
    usbhid::hid_device* holder =
        usbhid::hid_open(0x04D8, extended_->identity().productId, L"SIM-X1", nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(waitForLog("usbdio error -1 ", std::chrono::seconds(60)));
    const int64_t release = nowSeconds() + 1;
    host_->write(outputOrder(1, 1, 0, 7, release, 0));
    HostRequestRecord off;
    const bool released = waitForDocument("<Output Number=\"1\" Alarm=\"0\"", &off);
    usbhid::hid_close(holder);
    ASSERT_TRUE(released) << "released while the board is away";
    EXPECT_EQ(withoutTimes(off.data), outputDocument(1, 1, 0));
    EXPECT_GE(timeIn(off.data), release);

    const uint64_t back = recorder_.nextSequence();
    ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", std::chrono::seconds(60)));
    HostRequestRecord report;
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    EXPECT_EQ(statusOf(report), kWorking);
    EXPECT_TRUE(waitForPoint(*extended_, code::Output, 1, 1)) << "at rest";
    // A poll answered on the loop: a switch after the re-open would have been sent by now.
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusReport, &report));
    for (const HostRequestRecord& record : recorder_.documents()) {
        EXPECT_FALSE(record.sequence >= back &&
                     record.data.find("<Trigger><Output Number=") != std::string::npos)
            << record.data;
    }
}

// The holds of one Load are not the next one's: after Close, Unload and a new Load and
// Open in the same process, an output that was held stays as the board has it (no hold
// of this Load names it), and a new host's order for it is a first hold, reported as such.
TEST_F(PluginRecoveryTest, HoldsDoNotOutliveUnload) {
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    host_->write(outputOrder(1, 1, 1, 7, nowSeconds(), 0));
    ASSERT_TRUE(waitForDocument("<Output Number=\"1\" Alarm=\"1\""));
    ASSERT_TRUE(waitForPoint(*extended_, code::Output, 1, 0));
    host_->close();
    host_->unload();
    EXPECT_EQ(extended_->point(code::Output, 1), 0) << "the board keeps its outputs";

    skipToNow();
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusReport));  // the loop has run its start work
    EXPECT_EQ(extended_->point(code::Output, 1), 0) << "still as the last run left it";
    host_->write(outputOrder(1, 1, 1, 8, nowSeconds(), 0));
    EXPECT_TRUE(waitForDocument("<Output Number=\"1\" Alarm=\"1\""));
    host_->write(outputOrder(1, 1, 0, 8, nowSeconds(), 0));
    EXPECT_TRUE(waitForDocument("<Output Number=\"1\" Alarm=\"0\""));
    EXPECT_TRUE(waitForPoint(*extended_, code::Output, 1, 1)) << "released: at rest";
}

// Relays a previous run left on stay on at the first Open, read with the polarity
// korvel.xml gives them, and nothing is reported for them: output 0 on at the default
// polarity (level 0), output 3 on with NormallyLow (level 1), output 2 at rest with
// NormallyLow (level 0).
TEST_F(PluginRecoveryTest, OutputsNoHoldHasNamedKeepTheirLevelsAtTheFirstOpen) {
    writeSettings(
        "<Device Number=\"1\"><Trigger><Output Number=\"2\" NormallyLow=\"1\"/><Output "
        "Number=\"3\" NormallyLow=\"1\"/></Trigger></Device>");
    extended_->setPoint(code::Output, 0, 0);
    extended_->setPoint(code::Output, 2, 0);
    extended_->setPoint(code::Output, 3, 1);
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusReport));
    host_->close();
    host_->unload();
    const uint16_t levels[] = {0, 1, 0, 1};
    for (uint8_t i = 0; i < 4; ++i) {
        EXPECT_EQ(extended_->point(code::Output, i), levels[i]) << "output " << int(i);
    }
    for (const HostRequestRecord& record : recorder_.documents()) {
        EXPECT_EQ(record.data.find("<Trigger><Output Number="), std::string::npos) << record.data;
    }
}

// A board opened again reads its outputs as they are; its polarity must not turn an
// output at rest into one switched on without a hold.
TEST_F(PluginRecoveryTest, AnOutputAtRestStaysAtRestWhenItsBoardIsOpenedWithItsPolarity) {
    writeSettings(
        "<Device Number=\"1\"><Trigger><Output Number=\"1\" "
        "NormallyLow=\"1\"/></Trigger></Device>");
    extended_->setPoint(code::Output, 1, 0);  // at rest with NormallyLow: raw 0
    startLikeServer();
    ASSERT_TRUE(waitForDocument(kWorking));
    host_->write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
    ASSERT_TRUE(waitForDocument(kStatusReport));  // the loop has run its start work
    host_->close();
    host_->unload();
    EXPECT_EQ(extended_->point(code::Output, 1), 0);
}

}  // namespace
}  // namespace korvel::host::testing
