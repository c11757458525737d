// Close and Unload while the plug-in is busy: input reports pouring in, host writes,
// storage documents and discovery passes in flight. After Close returns no event reaches
// the host; Unload leaves nothing running. Run under the sanitizer builds too. Also: one
// event loop runner, and a korvel.xml that does not load. korvel-sim.so, as in the
// end-to-end test.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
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

class PluginShutdownTest : public SimPluginTest {
  protected:
    void SetUp() override {
        extended_ = attach("1-1", BoardModel::extended(), "SIM-X1");
        poe_ = attach("1-2", BoardModel::poe(), "SIM-P2");
    }

    // A poll is answered on the loop: then the runner of IOCTL code 1 is surely in it.
    // A storage document is loaded on the loop, which then sends the configuration
    // document. (A host command may be applied on Write's own thread.)
    void waitUntilTheLoopRuns() {
        skipToNow();
        host_->ioctl(2, "<Kalo><Storage/><Devices ID=\"4390912\"/></Kalo>");
        ASSERT_TRUE(waitForDocument("Serial=\"BLK-SIM-X1\""));
    }

  public:
    // Host orders, a poll and a storage document from a host thread; a PoE port change and
    // an input change from the boards, each taken in by the plug-in.
    void sendWork(uint16_t poeStatus, int output) {
        const Asked asked = askedNow();
        std::thread host([this, output] {
            host_->write(
                "<Kalo><Devices ID=\"4390912\" Poll=\"1\"><Device Number=\"1\"><Trigger>"
                "<Output Number=\"" +
                std::to_string(output) +
                "\" Time=\"1\" Milliseconds=\"0\" Alarm=\"1\" "
                "Action=\"3\"/></Trigger></Device></Devices></Kalo>");
            host_->ioctl(2,
                         "<K><Storage><Disk Name=\"sda\" RaidPort=\"0\"/></Storage>"
                         "<Devices ID=\"4390912\"/></K>");
        });
        host.join();
        poe_->setPoint(code::PoeStatus, 0, poeStatus);
        poe_->sendInputReports(1);
        extended_->setInput(1, !extended_->point(code::Input, 1).value_or(0));
        EXPECT_TRUE(askedTwiceSince(asked));
    }
    // Run by Close once its closing flags are set, while the loop still runs.
    void whileClosing() {
        closingFrom_ = recorder_.nextSequence();
        sendWork(0x0020, 1);
    }

    // Requests each board has received.
    struct Asked {
        size_t extended;
        size_t poe;
    };
    Asked askedNow() const { return {extended_->received().size(), poe_->received().size()}; }
    // Two requests later, each API thread has taken in, and reported, what its board sent
    // before the first.
    bool askedTwiceSince(const Asked& asked) const {
        return korvel::test::waitUntil(
            [&] {
                return extended_->received().size() >= asked.extended + 2 &&
                       poe_->received().size() >= asked.poe + 2;
            },
            10s, 5ms);
    }

  protected:
    std::shared_ptr<BoardModel> extended_;
    std::shared_ptr<BoardModel> poe_;
    uint64_t closingFrom_ = 0;
};

PluginShutdownTest* g_closing = nullptr;

void duringClose() {
    g_closing->whileClosing();
}

// Through korvel-sim.so's seam: the loop is held from now until the next Close has set
// its closing flags; there `onClose` runs, and what is queued runs before the loop stops.
bool holdLoopUntilClose(void (*onClose)()) {
    void* library = ::dlopen(simPluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    using Seam = void (*)(void (*)());
    auto seam = reinterpret_cast<Seam>(::dlsym(library, "KorvelSimHoldLoopUntilClose"));
    if (seam != nullptr) {
        seam(onClose);
    }
    ::dlclose(library);
    return seam != nullptr;
}

// Documents of service 4 that arrived from `sequence` on.
size_t eventsSince(const HostServiceRecorder& recorder, uint64_t sequence) {
    size_t count = 0;
    for (const HostRequestRecord& r : recorder.documents()) {
        if (r.sequence >= sequence && r.service == kServiceEvent) {
            ++count;
        }
    }
    return count;
}

TEST_F(PluginShutdownTest, CloseAndUnloadWhileEventsPassesAndWritesAreInFlight) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        startLikeServer();
        ASSERT_TRUE(waitForLog("Loaded and opened."));
        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        busy.emplace_back([&] {
            for (int i = 0; !stop; ++i) {
                extended_->setInput(static_cast<size_t>(i % 8), i % 2 == 0);
                poe_->setPoint(code::PoeStatus, static_cast<size_t>(i % 4),
                               static_cast<uint16_t>(i % 2 ? 0x0080 : 0x0020));
                extended_->sendInputReports(2);
                std::this_thread::yield();
            }
        });
        busy.emplace_back([&] {
            for (int i = 0; !stop; ++i) {
                host_->write(
                    "<Kalo><Devices ID=\"4390912\" Poll=\"1\"><Device Number=\"1\">"
                    "<Trigger><Output Number=\"" +
                    std::to_string(i % 4) + "\" Time=\"1\" Milliseconds=\"0\" Alarm=\"" +
                    std::to_string(i % 2) +
                    "\" Action=\"3\"/></Trigger></Device></Devices></Kalo>");
                host_->writeWatchdogAnswer();
                host_->ioctl(2,
                             "<K><Storage><Disk Name=\"sda\" RaidPort=\"0\"/></Storage>"
                             "<Devices ID=\"4390912\"/></K>");
            }
        });
        // A communication time-out asks for a quick pass, which then runs around Close.
        simbus::SimBus::instance().detach("1-2");
        ASSERT_TRUE(waitForLog("UsbDio 2 error -103"));
        simbus::SimBus::instance().replug("1-2");
        std::this_thread::sleep_for(std::chrono::milliseconds(900 + 100 * round));
        host_->close();
        const uint64_t closed = recorder_.nextSequence();
        // The plug-in goes on living until Unload: give any stray event time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
        for (std::thread& thread : busy) {
            thread.join();
        }
        EXPECT_EQ(eventsSince(recorder_, closed), 0u) << "events after Close returned";
        host_->unload();
        restartHost();
    }
}

TEST_F(PluginShutdownTest, UnloadWithoutCloseStopsEverything) {
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    // A heartbeat: Read is surely in, so Unload is what ends it.
    ASSERT_TRUE(recorder_.waitForRecord(
        from_, [](const HostRequestRecord& r) { return r.isHeartbeat(); }, 20s, nullptr));
    extended_->sendInputReports(50);
    host_->writeWatchdogAnswer();
    host_->call(Entry::Unload, Records());  // with IOCTL code 1 and Read still running
    EXPECT_TRUE(host_->eventLoopCall()->waitDone(5s));
    EXPECT_TRUE(host_->readCall()->waitDone(5s));
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1")) << "the boards are closed";
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-2"));
}

// Outside Load..Unload nothing would ever release a Read, so it returns at once.
TEST_F(PluginShutdownTest, AReadBeforeLoadOrAfterUnloadReturnsAtOnce) {
    struct Case {
        const char* when;
        std::function<void()> before;
    };
    const auto runAndEnd = [this](bool withClose) {
        startLikeServer();
        ASSERT_TRUE(waitForLog("Loaded and opened."));
        // A heartbeat: Read is surely in, and is released by what follows.
        ASSERT_TRUE(recorder_.waitForRecord(
            from_, [](const HostRequestRecord& r) { return r.isHeartbeat(); }, 20s, nullptr));
        if (withClose) {
            host_->close();
        }
        host_->call(Entry::Unload, Records());
        host_->joinBlockingCalls();
    };
    const Case cases[] = {
        {"before Load", [] {}},
        {"after Close and Unload", [&] { runAndEnd(true); }},
        {"after Unload without Close", [&] { runAndEnd(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        c.before();
        skipToNow();
        BlockingCall& read = host_->startRead();
        const bool returned = read.waitDone(5s);
        if (!returned) {
            host_->close();  // frees the host thread, so the test fails instead of hanging
        }
        EXPECT_TRUE(returned) << "Read still sends heartbeats";
        expectWrites(read.join(), {{{16, 0}}, {}});
        restartHost();
    }
}

// A Close that no Read took belongs to its own Load: the next Load's Read waits for the
// next Close.
TEST_F(PluginShutdownTest, AReadAfterANewLoadBlocksUntilItsClose) {
    host_->load();
    host_->open();
    host_->close();
    host_->unload();
    host_->load();
    host_->open();
    skipToNow();
    BlockingCall& read = host_->startRead();
    ASSERT_TRUE(recorder_.waitForRecord(
        from_, [](const HostRequestRecord& r) { return r.isHeartbeat(); }, 20s, nullptr))
        << "Read returned at once, released by the earlier Close";
    EXPECT_FALSE(read.done());
    host_->close();
    EXPECT_TRUE(read.waitDone(5s));
}

// Work that meets Close in the instant between its closing flags and the loop's stop:
// queued on the loop before the flags (the loop was busy), or arriving after them. None
// of it runs: no output is switched, no document sent. (An order written before Close
// does not wait for the busy loop: it is applied on Write's own thread, so it is output 0
// that it switches, and the order met inside Close names output 1.)
TEST_F(PluginShutdownTest, WorkMeetingCloseBeforeTheLoopStopsIsDropped) {
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    waitUntilTheLoopRuns();
    // The start's reports are all out: a callback already past its check when Close
    // begins may still finish.
    ASSERT_TRUE(askedTwiceSince(askedNow()));
    const std::optional<uint16_t> output = extended_->point(code::Output, 1);
    g_closing = this;
    ASSERT_TRUE(holdLoopUntilClose(duringClose));
    sendWork(0x0080, 0);  // the storage document waits behind the hold; the events go out
    host_->close();
    g_closing = nullptr;
    EXPECT_EQ(extended_->point(code::Output, 1), output) << "an order switched it";
    std::vector<std::string> late;
    for (const HostRequestRecord& r : recorder_.documents()) {
        if (r.sequence >= closingFrom_) {
            late.push_back(r.data);
        }
    }
    EXPECT_TRUE(late.empty()) << ::testing::PrintToString(late);
}

// The watchdog value each board's firmware holds; none when the board has no watchdog.
std::optional<uint16_t> watchdogOf(const BoardModel& board) {
    return board.point(code::Watchdog, 0);
}

bool waitForBoards(const std::function<bool()>& condition) {
    return korvel::test::waitUntil(condition, 5s, 1ms);
}

// A board left with its watchdog armed resets itself 35 s later and drops its relays, so
// the zeros of Close (or of Unload alone) must reach the boards before their threads end.
TEST_F(PluginShutdownTest, WatchdogsAreDisarmedOnTheBoardsWhenUnloaded) {
    for (const bool withClose : {true, false}) {
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(::testing::Message()
                         << (withClose ? "Close, Unload" : "Unload") << " round " << round);
            // Each round starts from a disarmed board, whatever the last one left.
            extended_->setPoint(code::Watchdog, 0, 0);
            poe_->setPoint(code::Watchdog, 0, 0);
            startLikeServer();
            ASSERT_TRUE(waitForLog("Loaded and opened."));
            host_->writeWatchdogAnswer();
            ASSERT_TRUE(waitForBoards(
                [&] { return watchdogOf(*extended_) == 35000 && watchdogOf(*poe_) == 35000; }));
            // A heartbeat: Read is surely in, so Close or Unload is what ends it.
            ASSERT_TRUE(recorder_.waitForRecord(
                from_, [](const HostRequestRecord& r) { return r.isHeartbeat(); }, 20s, nullptr));
            if (withClose) {
                host_->close();
                EXPECT_EQ(watchdogOf(*extended_), 0) << "by Close itself";
                EXPECT_EQ(watchdogOf(*poe_), 0) << "by Close itself";
            }
            host_->call(Entry::Unload, Records());
            EXPECT_EQ(watchdogOf(*extended_), 0);
            EXPECT_EQ(watchdogOf(*poe_), 0);
            restartHost();
        }
    }
}

// A board that has failed by a notice of its own is fed no more, but Close still disarms
// its watchdog: 0 is always safe.
TEST_F(PluginShutdownTest, CloseDisarmsTheWatchdogOfABoardFailedByItsOwnNotice) {
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    host_->writeWatchdogAnswer();
    ASSERT_TRUE(waitForBoards([&] { return watchdogOf(*extended_) == 35000; }));
    extended_->sendErrorNotice(static_cast<int8_t>(0xF3));
    // The status report that tells it: the board counts as failed by then.
    ASSERT_TRUE(recorder_.waitForRecord(
        from_,
        [](const HostRequestRecord& r) {
            return r.data.find("<Device Number=\"1\"") != std::string::npos &&
                   r.data.find("Fail=\"1\"") != std::string::npos;
        },
        20s, nullptr));
    host_->close();
    EXPECT_EQ(watchdogOf(*extended_), 0);
}

// A host that loads again without Unload: the boards of the first Open go with the old
// loop, and the second Open finds them anew.
TEST_F(PluginShutdownTest, ASecondLoadReleasesTheBoardsOfTheFirst) {
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    // Only a runner inside the old loop returns with it; one that comes in after the
    // second Load runs the new loop, as any runner after a Load does.
    waitUntilTheLoopRuns();
    extended_->sendInputReports(50);
    host_->load();
    EXPECT_TRUE(host_->eventLoopCall()->waitDone(5s)) << "the old loop's runner returns";
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1")) << "the old boards are closed";
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-2"));
    skipToNow();
    host_->open();
    EXPECT_TRUE(waitForLog("Loaded and opened."));
    EXPECT_TRUE(simbus::SimBus::instance().isHeld("1-1"));
    EXPECT_TRUE(simbus::SimBus::instance().isHeld("1-2"));
}

TEST_F(PluginShutdownTest, ASecondEventLoopRunnerIsRefused) {
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    waitUntilTheLoopRuns();
    const CallResult second = host_->ioctl(1);
    EXPECT_EQ(second.after.output.wordAt(12), 0u);
    EXPECT_TRUE(waitForLog("Korvel: the event loop runs on another thread already"));
    EXPECT_FALSE(host_->eventLoopCall()->done()) << "the first runner goes on";
}

TEST_F(PluginShutdownTest, AKorvelXmlThatDoesNotLoadIsLoggedBeforeItIsReplaced) {
    korvel::test::writeFile(workDir_.dir().file("korvel.xml"),
                            "<Kalo><Devices ID=\"4390912\">\n<Dev");
    host_->load();
    host_->open();
    const std::vector<std::string> lines = logTexts(recorder_);
    bool logged = false;
    for (const HostRequestRecord& line : recorder_.logLines()) {
        if (line.text().find("Korvel: cannot load korvel.xml: ") == 0 && line.level == 75) {
            logged = line.text().find("(line 2)") != std::string::npos;
        }
    }
    EXPECT_TRUE(logged) << ::testing::PrintToString(lines);
    const auto file = korvel::test::readFile(workDir_.dir().file("korvel.xml"));
    ASSERT_TRUE(file.has_value());
    EXPECT_NE(file->find("Serial=\"BLK-SIM-X1\""), std::string::npos);
}

}  // namespace
}  // namespace korvel::host::testing
