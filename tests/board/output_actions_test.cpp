// Holds of the host's actions on outputs, the orders a board applies and the release of
// expired holds, with the output event documents they send.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board/action_table.h"
#include "board/timestamp.h"
#include "board/trigger_board.h"
#include "board_sim.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

std::vector<int32_t> indices(const std::vector<TriggerEvent>& events) {
    std::vector<int32_t> out;
    for (const TriggerEvent& e : events) {
        EXPECT_EQ(e.alarm, 0);
        EXPECT_EQ(e.action, -1);
        EXPECT_EQ(e.isInput, 0);
        out.push_back(e.index);
    }
    return out;
}

TEST(ActionTableTest, TwoActionsOnOneOutput) {
    ActionTable table;
    EXPECT_TRUE(applyAction(table, order(1, 0, 5, true, 100)));
    EXPECT_FALSE(applyAction(table, order(1, 0, 6, true, 101)));
    EXPECT_FALSE(applyAction(table, order(1, 0, 5, false, 50)));  // in the past
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 1, 4, 200, 0)).empty());
    EXPECT_TRUE(table.isHeld(1, 0));
    EXPECT_FALSE(applyAction(table, order(1, 0, 6, false, 300)));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 1, 4, 299, 999)).empty());
    const std::vector<TriggerEvent> off = takeReleasedOutputs(table, 1, 4, 300, 0);
    ASSERT_EQ(indices(off), std::vector<int32_t>{0});
    EXPECT_EQ(off[0].device, 1);
    EXPECT_EQ(off[0].time, 300);
    EXPECT_EQ(off[0].milliseconds, 0);
    EXPECT_FALSE(table.isHeld(1, 0));
}

// A siren and a light driven by one action: each is held and released on its own.
TEST(ActionTableTest, OneActionOnTwoOutputs) {
    ActionTable table;
    EXPECT_TRUE(applyAction(table, order(1, 0, 5, true)));
    EXPECT_TRUE(applyAction(table, order(1, 2, 5, true)));
    EXPECT_TRUE(table.isHeld(1, 0));
    EXPECT_TRUE(table.isHeld(1, 2));
    applyAction(table, order(1, 0, 5, false, 10));
    applyAction(table, order(1, 2, 5, false, 20));
    EXPECT_EQ(indices(takeReleasedOutputs(table, 1, 4, 10, 0)), std::vector<int32_t>{0});
    EXPECT_EQ(indices(takeReleasedOutputs(table, 1, 4, 20, 0)), std::vector<int32_t>{2});
    EXPECT_TRUE(table.holds(1).empty());
}

TEST(ActionTableTest, ReleaseRules) {
    ActionTable table;
    // No hold: an alarm-off order changes nothing.
    EXPECT_FALSE(applyAction(table, order(1, 1, 7, false, 1)));
    EXPECT_TRUE(table.holds(1).empty());
    // A release time of (0, 0) never comes.
    applyAction(table, order(1, 1, 7, true));
    applyAction(table, order(1, 1, 7, false, 0, 0));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 1, 4, 2000000000, 999)).empty());
    // (s, 999) is reached at (s, 999), not at (s, 998).
    applyAction(table, order(1, 1, 7, false, 50, 999));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 1, 4, 50, 998)).empty());
    EXPECT_EQ(indices(takeReleasedOutputs(table, 1, 4, 50, 999)), std::vector<int32_t>{1});
    // A new alarm takes the release time away again.
    applyAction(table, order(1, 3, 8, true));
    applyAction(table, order(1, 3, 8, false, 60));
    applyAction(table, order(1, 3, 8, true));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 1, 4, 70, 0)).empty());
    // Holds beyond the output count go silently; no table entry: nothing.
    applyAction(table, order(1, 9, 9, true));
    applyAction(table, order(1, 9, 9, false, 1));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 1, 4, 2, 0)).empty());
    EXPECT_FALSE(table.isHeld(1, 9));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 42, 4, 2, 0)).empty());
}

// What a board opened again and the board timer ask of the table: holds that still count
// at a moment, the next release time and the outputs the holds name.
TEST(ActionTableTest, HoldsStillInForceAndTheNextRelease) {
    ActionTable table;
    EXPECT_FALSE(table.nextRelease(1).has_value());
    EXPECT_EQ(table.outputLimit(1), 0u);
    applyAction(table, order(1, 0, 5, true));  // no release time
    applyAction(table, order(1, 2, 6, true));
    applyAction(table, order(1, 2, 6, false, 50, 500));
    EXPECT_FALSE(table.isHeldAt(1, 2, 50, 500)) << "its release time has come";
    EXPECT_TRUE(table.isHeldAt(1, 2, 50, 499));
    EXPECT_TRUE(table.isHeld(1, 2)) << "until the release step takes it";
    EXPECT_TRUE(table.isHeldAt(1, 0, 2000000000, 0));
    EXPECT_EQ(table.nextRelease(1), int64_t{50500});
    EXPECT_EQ(table.outputLimit(1), 3u);
    // Milliseconds outside 0..999 are reached only in the next second.
    applyAction(table, order(1, 3, 7, true));
    applyAction(table, order(1, 3, 7, false, 40, 1500));
    EXPECT_EQ(table.nextRelease(1), int64_t{41000});
    applyAction(table, order(1, 3, 7, false, 40, -1));
    EXPECT_EQ(table.nextRelease(1), int64_t{41000});
    EXPECT_TRUE(table.isHeldAt(1, 3, 40, 999));
    EXPECT_FALSE(table.isHeldAt(1, 3, 41, 0));
    EXPECT_FALSE(table.nextRelease(2).has_value()) << "per device";
    // The first and the last millisecond of a second are in it; 1000 is the next second.
    applyAction(table, order(3, 0, 1, true));
    for (const auto& [ms, moment] :
         {std::pair<int32_t, int64_t>{0, 40000}, {999, 40999}, {1000, 41000}}) {
        applyAction(table, order(3, 0, 1, false, 40, ms));
        EXPECT_EQ(table.nextRelease(3), moment) << ms << " ms";
    }
    table.clear();
    EXPECT_TRUE(table.holds(1).empty());
    EXPECT_FALSE(table.isHeld(1, 0));
}

TEST(ActionTableTest, BoardsKeepTheirOwnHolds) {
    ActionTable table;
    EXPECT_TRUE(applyAction(table, order(1, 0, 5, true)));
    EXPECT_TRUE(applyAction(table, order(2, 0, 5, true)));
    applyAction(table, order(1, 0, 5, false, 1));
    EXPECT_EQ(indices(takeReleasedOutputs(table, 1, 4, 2, 0)), std::vector<int32_t>{0});
    EXPECT_TRUE(table.isHeld(2, 0));
    EXPECT_TRUE(indices(takeReleasedOutputs(table, 2, 4, 2, 0)).empty());
}

class OutputActionTest : public BoardTest {
  protected:
    // Board 1 (extended: 4 outputs, relay first), running, set up as discovery does.
    std::unique_ptr<CTriggerBoard> runningBoard(boost::asio::io_context& io) {
        auto board = openBoardOne(io);
        EXPECT_EQ(board->startApiThread(), 0);
        return board;
    }
    // The board's raw level of an output (raw 0 is logical 1 at the default polarity).
    bool boardOutputOn(size_t index, bool on) {
        return waitUntil([&] { return model_->point(1, index) == (on ? 0 : 1); });
    }
};

// The state table of one output, through the board: on at the first hold, off when the
// last one has gone, one document each.
TEST_F(OutputActionTest, HoldsSwitchTheOutputAndReport) {
    auto board = runningBoard(io_);
    board->applyOutputAction(order(1, 0, 5, true, 1000, 10));
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    EXPECT_TRUE(boardOutputOn(0, true));
    board->applyOutputAction(order(1, 0, 6, true, 1001, 0));
    board->applyOutputAction(order(1, 0, 5, false, 1002, 0));
    board->releaseOutputs(1003, 0);  // action 6 still holds it
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    board->applyOutputAction(order(1, 0, 6, false, 1010, 500));
    board->releaseOutputs(1010, 499);
    EXPECT_EQ(board->getValue(IoOutputs, 0), 1);
    board->releaseOutputs(1010, 520);
    EXPECT_EQ(board->getValue(IoOutputs, 0), 0);
    EXPECT_TRUE(boardOutputOn(0, false));
    EXPECT_EQ(documents_.documents(),
              (std::vector<std::string>{outputEvent(1, 0, true, 1000, 10),
                                        outputEvent(1, 0, false, 1010, 520)}));
    EXPECT_EQ(documents_.services(), (std::vector<uint32_t>{4, 4}));
}

TEST_F(OutputActionTest, OneActionDrivesTwoOutputs) {
    auto board = runningBoard(io_);
    board->applyOutputAction(order(1, 1, 5, true, 1, 0));
    board->applyOutputAction(order(1, 3, 5, true, 1, 0));
    board->applyOutputAction(order(1, 1, 5, false, 2, 0));
    board->applyOutputAction(order(1, 3, 5, false, 3, 0));
    board->releaseOutputs(3, 0);
    EXPECT_EQ(board->getValue(IoOutputs, 1), 0);
    EXPECT_EQ(board->getValue(IoOutputs, 3), 0);
    EXPECT_EQ(
        documents_.documents(),
        (std::vector<std::string>{outputEvent(1, 1, true, 1, 0), outputEvent(1, 3, true, 1, 0),
                                  outputEvent(1, 1, false, 3, 0), outputEvent(1, 3, false, 3, 0)}));
}

// An output the board does not have still takes the hold and reports.
TEST_F(OutputActionTest, OutputTheBoardLacksIsStillReported) {
    auto board = runningBoard(io_);
    board->applyOutputAction(order(1, 9, 5, true, 7, 8));
    EXPECT_EQ(documents_.documents(), std::vector<std::string>{outputEvent(1, 9, true, 7, 8)});
    EXPECT_TRUE(actions_.isHeld(1, 9));
}

// A board is released under the number it is registered by, not by its INI index, which
// is -1 while its device is not open (never opened, or a re-open that failed): its
// expired holds go at their time and are reported, and a board numbered 0 keeps its own.
TEST_F(OutputActionTest, ABoardThatIsNotOpenIsReleasedUnderItsRegistryNumber) {
    writeIni("[device0]\nserial=X0000001\n");
    for (const bool triedToOpen : {false, true}) {
        SCOPED_TRACE(triedToOpen ? "failed open" : "never opened");
        ActionTable actions;
        DocumentLog documents;
        CTriggerBoard board(io_, actions, documents.sink());
        if (triedToOpen) {
            ASSERT_NE(board.openDevice("NOT-ATTACHED"), 0);
        }
        ASSERT_EQ(board.getIniIndex(), -1);
        board.setRegistryNumber(1);
        for (const int32_t device : {0, 1}) {
            actions.applyAction(order(device, 1, 5, true));
            actions.applyAction(order(device, 1, 5, false, 100, 0));
        }
        board.releaseOutputs(200, 7);
        EXPECT_EQ(documents.documents(),
                  std::vector<std::string>{outputEvent(1, 1, false, 200, 7)});
        EXPECT_FALSE(actions.isHeld(1, 1));
        EXPECT_TRUE(actions.isHeld(0, 1)) << "the holds of board 0 are its own";
    }
}

// On the loop with the real timer: a hold released 120 ms ahead goes off at the first
// tick at or after that time, never before.
TEST_F(OutputActionTest, TimerReleasesAtOrAfterTheReleaseTime) {
    LoopThread loop;
    auto board = runningBoard(loop.io());
    int32_t s = 0;
    int32_t ms = 0;
    getTimestamp(s, ms);
    const int64_t releaseAt = int64_t{s} * 1000 + ms + 120;
    loop.run([&] {
        board->startTimer();
        board->applyOutputAction(order(1, 2, 5, true, s, ms));
        board->applyOutputAction(order(1, 2, 5, false, static_cast<int32_t>(releaseAt / 1000),
                                       static_cast<int32_t>(releaseAt % 1000)));
    });
    ASSERT_TRUE(documents_.waitForCount(2));
    const std::vector<std::string> docs = documents_.documents();
    EXPECT_EQ(docs[0], outputEvent(1, 2, true, s, ms));
    // The off report carries the tick's time.
    TiXmlDocument off;
    off.Parse(docs[1].c_str());
    const TiXmlElement* out = TiXmlHandle(&off)
                                  .FirstChild("Kalo")
                                  .FirstChild("Devices")
                                  .FirstChild("Device")
                                  .FirstChild("Trigger")
                                  .FirstChild("Output")
                                  .ToElement();
    ASSERT_NE(out, nullptr) << docs[1];
    int tickS = 0;
    int tickMs = 0;
    out->QueryIntAttribute("Time", &tickS);
    out->QueryIntAttribute("Milliseconds", &tickMs);
    EXPECT_STREQ(out->Attribute("Alarm"), "0");
    EXPECT_GE(int64_t{tickS} * 1000 + tickMs, releaseAt);
    EXPECT_EQ(board->getValue(IoOutputs, 2), 0);
    loop.run([&] { board.reset(); });
}

}  // namespace
}  // namespace korvel::test
