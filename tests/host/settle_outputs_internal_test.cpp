// The outputs a board shows when it is opened again while the host holds some of them:
// a hold whose release time passed while the board was away must not switch its output
// on, even before the release step has taken it; an output no hold has named keeps its
// level. One extended board on the simulated bus with the firmware model; the plug-in's
// own action table.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board/board_sim.h"
#include "board/timestamp.h"
#include "host/configuration.h"
#include "host/plugin_state.h"

namespace korvel::test {
namespace {

class SettleOutputsTest : public BoardTest {
  protected:
    void TearDown() override {
        g_plugin.actions.clear();
        BoardTest::TearDown();
    }
};

TEST_F(SettleOutputsTest, OnlyHoldsStillInForceSwitchOutputsOnAtOpenAndOthersStayAsTheyAre) {
    int32_t now = 0;
    int32_t ms = 0;
    getTimestamp(now, ms);
    struct Hold {
        int32_t index;
        int32_t releasedAt;  // 0: no release time yet
        bool on;
    };
    const std::vector<Hold> holds{{1, now - 60, false}, {2, 0, true}, {3, now + 3600, true}};
    for (const Hold& hold : holds) {
        g_plugin.actions.applyAction(order(1, hold.index, 5, true));
        if (hold.releasedAt != 0) {
            g_plugin.actions.applyAction(order(1, hold.index, 5, false, hold.releasedAt));
        }
    }

    writeIni("[device0]\nserial=X0000001\n");
    model_ = plug("1-1", boardsim::BoardModel::extended());
    // Output 0, which no hold has named, was left on (level 0) by a previous run.
    model_->setPoint(boardsim::code::Output, 0, 0);
    CTriggerBoard board(io_, g_plugin.actions, documents_.sink());
    ASSERT_EQ(board.openDevice("X0000001"), 0);
    setUp(board);
    board.setRegistryNumber(1);
    settleOutputs(board, 1, outputLevels(board));
    ASSERT_EQ(board.startApiThread(), 0);

    EXPECT_EQ(board.getValue(IoOutputs, 0), 1) << "the board keeps an output no hold named";
    for (const Hold& hold : holds) {
        EXPECT_EQ(board.getValue(IoOutputs, static_cast<uint32_t>(hold.index)), hold.on ? 1 : 0)
            << "output " << hold.index;
    }
    // Raw 0 is on at the default polarity. Output 2 being on means the exchange that
    // carried every output has reached the board.
    EXPECT_TRUE(waitUntil([&] { return model_->point(boardsim::code::Output, 2) == 0; }));
    EXPECT_TRUE(waitUntil([&] { return model_->point(boardsim::code::Output, 3) == 0; }));
    EXPECT_EQ(model_->point(boardsim::code::Output, 1), 1) << "an expired hold switched it on";
    EXPECT_EQ(model_->point(boardsim::code::Output, 0), 0) << "switched off at open";
}

}  // namespace
}  // namespace korvel::test
