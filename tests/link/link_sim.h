// Helpers of the link tests: simulated boards on the simulated bus and a wrapper opened
// on one of them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "boardsim/board_model.h"
#include "link/board_ids.h"
#include "link/usb_dio_hid_device.h"
#include "simbus/sim_bus.h"

namespace korvel::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::vector<uint32_t> kIds(kBoardIds.begin(), kBoardIds.end());

// Milliseconds since `start`.
inline int64_t elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override { bus().clear(); }
    void TearDown() override {
        hid.close();
        bus().clear();
    }

    static simbus::SimBus& bus() { return simbus::SimBus::instance(); }

    std::shared_ptr<boardsim::BoardModel> plug(const std::string& port,
                                               std::shared_ptr<boardsim::BoardModel> board,
                                               const std::string& serial) {
        board->setSerial(serial);
        bus().attach(port, board);
        return board;
    }

    // A board on port 1-1, opened.
    std::shared_ptr<boardsim::BoardModel> open(std::shared_ptr<boardsim::BoardModel> board) {
        plug("1-1", board, "S1");
        EXPECT_EQ(hid.open(kIds, "S1"), 0);
        return board;
    }

    // The requests with this command the board received.
    static std::vector<boardsim::Report> requests(const boardsim::BoardModel& board,
                                                  uint8_t command) {
        std::vector<boardsim::Report> out;
        for (const auto& r : board.received()) {
            if (r.bytes[1] == command) {
                out.push_back(r.bytes);
            }
        }
        return out;
    }

    UsbDioHidDevice hid;
};

}  // namespace korvel::test
