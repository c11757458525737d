// When discovery passes run besides the 300 s timer: a quick pass after a time-out that
// other boards' notices cannot hold off, a pass soon after a board arrives on the bus,
// and a quick pass after a board's thread ended on a damaged reply. korvel-sim.so
// through the host stand-in, with the detection timer at its real pace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "sim_plugin_support.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
using Clock = std::chrono::steady_clock;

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
    void SetUp() override {
        extended_ = attach("1-1", BoardModel::extended(), "SIM-X1");
        poe_ = attach("1-2", BoardModel::poe(), "SIM-P2");
    }

    void startAndSettle() {
        startLikeServer();
        ASSERT_TRUE(waitForLog("Loaded and opened."));
        ASSERT_TRUE(waitForDocument("<Device Number=\"2\"><PoE><Port Number=\"3\""));
        skipToNow();
    }

    std::shared_ptr<BoardModel> extended_;
    std::shared_ptr<BoardModel> poe_;
};

// Board 1 reports a time-out of its own every 400 ms. Each notice asks for a quick pass;
// none may put off the pass that is already due, or board 2 never comes back.
TEST_F(PluginArrivalTest, TimeOutNoticesOfOneBoardDoNotHoldOffThePassForAnother) {
    startAndSettle();
    NoticeStorm storm(extended_, -103, std::chrono::milliseconds(400));
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    // Board 2 stops answering, without leaving the bus: only the timer can find it again.
    poe_->addFault(boardsim::ReplyFault::silence());
    ASSERT_TRUE(waitForLog("UsbDio 2 error -103"));
    poe_->clearFaults();
    const auto answering = Clock::now();
    // Passes come about every second while the notices go on: a few suffice.
    ASSERT_TRUE(waitForLog("usbdio SIM-P2 opened successfully", std::chrono::seconds(15)));
    EXPECT_LT(Clock::now() - answering, std::chrono::seconds(15));
}

}  // namespace
}  // namespace korvel::host::testing
