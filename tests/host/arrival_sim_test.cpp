// When discovery passes run besides the 300 s timer: a quick pass after a time-out that
// other boards' notices cannot hold off, a pass soon after a board arrives on the bus,
// and a quick pass after a board's thread ended on a damaged reply. korvel-sim.so
// through the host stand-in, with the detection timer at its real pace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "detection_waits.h"
#include "link/hid_access.h"
#include "sim_plugin_support.h"
#include "support/temp_dir.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
using Clock = std::chrono::steady_clock;

// Far below the detection timer's 300 s, far above what a pass takes on a loaded machine.
constexpr auto kSoon = std::chrono::seconds(20);

long long millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Sends the board's own error notice with this code every `period` until destroyed.
class NoticeStorm {
  public:
    NoticeStorm(std::shared_ptr<BoardModel> board, int8_t code, std::chrono::milliseconds period)
        : thread_([this, board, code, period] {
              while (!stop_.load()) {
                  board->sendErrorNotice(code);
                  std::this_thread::sleep_for(period);
              }
          }) {}
    ~NoticeStorm() {
        stop_ = true;
        thread_.join();
    }
    NoticeStorm(const NoticeStorm&) = delete;
    NoticeStorm& operator=(const NoticeStorm&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class PluginArrivalTest : public SimPluginTest {
  protected:
    void SetUp() override { extended_ = attach("1-1", BoardModel::extended(), "SIM-X1"); }

    void startAndSettle(const std::string& lastReport =
                            "<Device Number=\"1\"><Trigger><Input "
                            "Number=\"7\"") {
        startLikeServer();  // Open returns after the threads have started
        ASSERT_TRUE(waitForDocument(lastReport));
        skipToNow();
    }

    // The first document from `from` on that holds `part`; unlike waitForDocument it
    // leaves the read position alone, for documents whose order the plug-in does not fix.
    bool documentAfter(uint64_t from, const std::string& part, HostRequestRecord* found,
                       std::chrono::milliseconds limit = kSoon) {
        return recorder_.waitForRecord(
            from,
            [&part](const HostRequestRecord& r) {
                return r.isDocument() && withoutTimes(r.data).find(part) != std::string::npos;
            },
            limit, found);
    }

    std::shared_ptr<BoardModel> extended_;
};

// Board 1 reports a time-out of its own every 400 ms. Each notice asks for a quick pass;
// none may put off the pass that is already due, or board 2 never comes back.
TEST_F(PluginArrivalTest, TimeOutNoticesOfOneBoardDoNotHoldOffThePassForAnother) {
    auto poe = attach("1-2", BoardModel::poe(), "SIM-P2");
    startAndSettle("<Device Number=\"2\"><PoE><Port Number=\"3\"");
    NoticeStorm storm(extended_, -103, std::chrono::milliseconds(400));
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    // Board 2 stops answering, without leaving the bus: only the timer can find it again.
    poe->addFault(boardsim::ReplyFault::silence());
    ASSERT_TRUE(waitForLog("UsbDio 2 error -103"));
    poe->clearFaults();
    const auto answering = Clock::now();
    // Passes come about every second while the notices go on: a few suffice.
    ASSERT_TRUE(waitForLog("usbdio SIM-P2 opened successfully", std::chrono::seconds(15)));
    EXPECT_LT(Clock::now() - answering, std::chrono::seconds(15));
}

// With the timer at its 300 s, only the arrival can bring the pass that finds the board.
TEST_F(PluginArrivalTest, ABoardAttachedAfterOpenReachesTheHostSoon) {
    startAndSettle();
    std::this_thread::sleep_for(std::chrono::seconds(5));  // Open is long over
    const uint64_t from = recorder_.nextSequence();
    const auto attached = Clock::now();
    attach("1-2", BoardModel::poe(), "SIM-P2");
    HostRequestRecord config;
    ASSERT_TRUE(documentAfter(from, "<Watchdogs", &config));
    EXPECT_EQ(config.service, kServiceConfig);
    EXPECT_NE(config.data.find("<Device Number=\"2\" Name=\"PoE Switch IO\" Serial=\"BLK-SIM-P2\""),
              std::string::npos)
        << config.data;
    // The status report and the new thread's first events both come after the
    // configuration document; between the two the plug-in fixes no order.
    HostRequestRecord report;
    ASSERT_TRUE(documentAfter(config.sequence + 1,
                              "<Device Number=\"2\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\">",
                              &report));
    HostRequestRecord event;
    ASSERT_TRUE(documentAfter(config.sequence + 1,
                              "<Device Number=\"2\"><Trigger><Input Number=\"0\"", &event));
    ASSERT_TRUE(documentAfter(config.sequence + 1, "<Device Number=\"2\"><PoE><Port Number=\"0\"",
                              nullptr));
    std::printf(
        "arrival to configuration document %lld ms, to status report %lld ms, to first "
        "input event %lld ms\n",
        millisecondsBetween(attached, config.time), millisecondsBetween(attached, report.time),
        millisecondsBetween(attached, event.time));
    EXPECT_LT(event.time - attached, kSoon);
    EXPECT_LT(report.time - attached, kSoon);
}

// A hub with four boards: one pass, about 200 ms after the last of them, opens all four.
TEST_F(PluginArrivalTest, FourBoardsAttachedWithinFiftyMillisecondsGiveOnePass) {
    ASSERT_TRUE(DetectionWaits::install(1000));  // the real pace; told of every wait
    startAndSettle();
    const size_t waitsBefore = DetectionWaits::count();
    const uint64_t from = recorder_.nextSequence();
    const std::vector<std::pair<std::string, std::string>> boards = {
        {"1-2", "SIM-X2"}, {"1-3", "SIM-X3"}, {"1-4", "SIM-X4"}, {"1-5", "SIM-X5"}};
    for (const auto& [port, serial] : boards) {
        attach(port, BoardModel::extended(), serial);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    HostRequestRecord config;
    ASSERT_TRUE(documentAfter(from, "<Watchdogs", &config));
    for (int number = 2; number <= 5; ++number) {
        EXPECT_NE(config.data.find("<Device Number=\"" + std::to_string(number) +
                                   "\" Name=\"Extended IO\" Serial=\"BLK-SIM-X" +
                                   std::to_string(number) + "\""),
                  std::string::npos)
            << "board " << number << " in the first configuration document\n"
            << config.data;
    }
    // Passes for the other arrivals would have come within 200 ms of theirs.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::vector<int32_t> waits =
        DetectionWaits::waitUntil(waitsBefore, [](const std::vector<int32_t>&) { return true; });
    EXPECT_EQ(waits, std::vector<int32_t>{300}) << "one pass, which re-armed the timer";
    // The waits the later arrivals cancelled are no failures of the timer.
    for (const std::string& line : logTexts(recorder_)) {
        EXPECT_EQ(line.find("arrival timer"), std::string::npos) << line;
    }
    DetectionWaits::uninstall();
}

TEST_F(PluginArrivalTest, APlaceholderGivesWayToItsBoardOnArrival) {
    writeSettings(
        "<Device Number=\"2\"><Trigger><Input Number=\"1\" Name=\"Gate\"/></Trigger></Device>");
    startAndSettle();
    const uint64_t from = recorder_.nextSequence();
    attach("1-2", BoardModel::poe(), "SIM-P2");  // another type: the next INI section, 2
    HostRequestRecord config;
    ASSERT_TRUE(documentAfter(from, "<Watchdogs", &config));
    EXPECT_NE(config.data.find("<Device Number=\"2\" Name=\"PoE Switch IO\" Serial=\"BLK-SIM-P2\""),
              std::string::npos)
        << config.data;
    EXPECT_NE(config.data.find("<Input Number=\"1\" Name=\"Gate\""), std::string::npos)
        << config.data;
    HostRequestRecord report;
    ASSERT_TRUE(documentAfter(config.sequence + 1,
                              "<Device Number=\"2\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\">",
                              &report));
}

// Boards keep arriving while Close waits for board 1's event, which the host holds.
TEST_F(PluginArrivalTest, ArrivalsWhileCloseRunsGiveNoDocumentAfterCloseReturns) {
    startAndSettle();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    recorder_.setListener([&](const HostRequestRecord& r) {
        if (r.isDocument() && r.data.find("<Input Number=\"3\" Alarm=\"1\"") != std::string::npos &&
            !held.exchange(true)) {
            entered.set_value();
            released.wait();
        }
    });
    extended_->setInput(3, false);
    ASSERT_EQ(entered.get_future().wait_for(kSoon), std::future_status::ready);
    std::future<void> closed = std::async(std::launch::async, [this] { host_->close(); });
    int plugged = 0;
    const auto holdUntil = Clock::now() + std::chrono::milliseconds(600);
    while (Clock::now() < holdUntil) {
        const std::string port = "1-" + std::to_string(2 + plugged % 4);
        attach(port, BoardModel::poe(), "SIM-P" + std::to_string(plugged));
        ++plugged;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    release.set_value();
    ASSERT_EQ(closed.wait_for(kSoon), std::future_status::ready);
    closed.get();
    recorder_.setListener(nullptr);
    const uint64_t afterClose = recorder_.nextSequence();
    attach("1-9", BoardModel::poe(), "SIM-P9");
    // Any pass asked for would run 200 ms after its arrival.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const HostRequestRecord& r : recorder_.documents()) {
        EXPECT_LT(r.sequence, afterClose) << "a document after Close: " << r.data;
    }
}

// Another program holds the new board when the arrival's pass comes; the retry a second
// later finds it free.
TEST_F(PluginArrivalTest, ABoardBusyAtItsArrivalIsOpenedByTheRetry) {
    startAndSettle();
    auto poe = attach("1-2", BoardModel::poe(), "SIM-P2");
    usbhid::hid_device* holder =
        usbhid::hid_open(0x04D8, poe->identity().productId, L"SIM-P2", nullptr);
    ASSERT_NE(holder, nullptr);
    ASSERT_TRUE(waitForLog("usbdio error -1 ", kSoon));
    usbhid::hid_close(holder);
    const auto freed = Clock::now();
    ASSERT_TRUE(waitForLog("usbdio SIM-P2 opened successfully", kSoon));
    EXPECT_LT(Clock::now() - freed, kSoon);
}

// One burst of noise, five damaged replies in a row, ends the thread; the quick pass
// opens the board again, long before the 300 s pass would.
TEST_F(PluginArrivalTest, AThreadEndedByDamagedRepliesIsOpenedAgainByTheQuickPass) {
    struct Damage {
        boardsim::ReplyFault fault;
        const char* notice;
    };
    // Only the state exchange (command 6): a keep-alive that misses its replies is no error.
    const Damage cases[] = {
        {boardsim::ReplyFault::badCheckByte(6, 5), "UsbDio 1 error -6"},
        {boardsim::ReplyFault::missingPreamble(6, 5), "UsbDio 1 error -3"},
    };
    startAndSettle();
    for (const Damage& damage : cases) {
        SCOPED_TRACE(damage.notice);
        extended_->addFault(damage.fault);
        ASSERT_TRUE(waitForLog(damage.notice, kSoon));
        ASSERT_TRUE(waitForLog("usbdio SIM-X1 opened successfully", kSoon));
        ASSERT_TRUE(
            waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"7\"", nullptr, kSoon));
    }
}

}  // namespace
}  // namespace korvel::host::testing
