// Replies matched to their requests: a reply that comes after its attempt gave up is never
// taken for a later request's, whether or not the board echoes the request's offset; and
// a board that does not echo works as one that does.
#include <gtest/gtest.h>

#include <algorithm>

#include "link/board_info_message.h"
#include "link/config_block.h"
#include "link/io_layout_message.h"
#include "link/link_sim.h"
#include "link/result_code.h"
#include "link/state_report_message.h"
#include "link/transactions.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;
using boardsim::ReplyFault;

constexpr uint8_t kStateCommand = kExtendedWindow.command;

// The board's image of the window at offset, zero past the end of its report.
std::vector<uint8_t> imageWindow(const BoardModel& board, size_t offset, size_t size) {
    const std::vector<uint8_t> image = board.image();
    std::vector<uint8_t> window(size, 0);
    for (size_t i = 0; i < size && offset + i < image.size(); ++i) {
        window[i] = image[offset + i];
    }
    return window;
}

class ReplyMatching : public LinkTest, public ::testing::WithParamInterface<bool> {
  protected:
    // A PoE board of two windows whose second window differs from its first.
    std::shared_ptr<BoardModel> openPoeBoard() {
        auto board = BoardModel::poe(8);
        board->setEchoesRequests(GetParam());
        open(board);
        EXPECT_GT(board->reportSize(), 56u);
        for (size_t i = 0; i < 8; ++i) {
            board->setPoint(boardsim::code::PoeTemperature, i, static_cast<uint16_t>(300 + i));
        }
        bus().deliverNow();
        hid.drain(10);  // the input reports those changes raised
        return board;
    }

    // One window exchanged with write flag 0; the window the reply carried.
    int32_t exchangeWindow(uint32_t offset, std::vector<uint8_t>& window) {
        UsbDioMessage request = stateWindowRequest(kExtendedWindow, 0);
        setWindowOffset(request, kExtendedWindow, offset);
        UsbDioMessage reply;
        const int32_t result = transactRetry(hid, request, reply);
        const uint8_t* bytes = windowBytes(reply, kExtendedWindow);
        window.assign(bytes, bytes + kExtendedWindow.size);
        return result;
    }

    // The reply of the first attempt 150 ms late, after that attempt gave up; the retry's
    // reply 90 ms late, so it arrives after the retry took the first one.
    static void lateTwice(BoardModel& board, int command) {
        board.addFault(ReplyFault::late(std::chrono::milliseconds(150), command, 1));
        board.addFault(ReplyFault::late(std::chrono::milliseconds(90), command, 1));
    }
};

TEST_P(ReplyMatching, LateReplyIsNotTakenForTheNextWindow) {
    auto board = openPoeBoard();
    lateTwice(*board, kStateCommand);
    std::vector<uint8_t> window;
    ASSERT_EQ(exchangeWindow(0, window), 0);
    EXPECT_EQ(window, imageWindow(*board, 0, 56));
    ASSERT_EQ(exchangeWindow(54, window), 0);
    EXPECT_EQ(window, imageWindow(*board, 54, 56));
    // And the link is in step again: the next exchanges take one attempt each.
    board->clearRecords();
    ASSERT_EQ(exchangeWindow(0, window), 0);
    EXPECT_EQ(window, imageWindow(*board, 0, 56));
    ASSERT_EQ(exchangeWindow(54, window), 0);
    EXPECT_EQ(window, imageWindow(*board, 54, 56));
    EXPECT_EQ(requests(*board, kStateCommand).size(), 2u);
}

TEST_P(ReplyMatching, LateConfigBlockPiece) {
    auto board = BoardModel::extended();
    board->setEchoesRequests(GetParam());
    open(board);
    board->setName("Gate house").setBlockText("third text");
    lateTwice(*board, config_block::kCommand);
    uint8_t block[kConfigBlockSize] = {};
    ASSERT_EQ(readConfigBlock(hid, block), 0);
    EXPECT_EQ(std::vector<uint8_t>(block, block + kConfigBlockSize), board->configBlock());
}

TEST_P(ReplyMatching, LateIoLayoutPiece) {
    std::vector<uint8_t> codes(100);
    for (size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<uint8_t>(i < 57 ? 0 : 1 + i % 3);
    }
    auto board = BoardModel::extended();
    board->setEchoesRequests(GetParam()).setLayout(codes);
    open(board);
    lateTwice(*board, io_layout::kCommand);
    uint8_t buffer[128];
    uint32_t count = 0;
    ASSERT_EQ(readIoLayout(hid, kExtendedProtocolFlag, buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, 100u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 100), codes);
}

// A reply lost for good costs one more attempt: the next reply is first taken for the
// owed one, then the attempt after it is in step again.
TEST_P(ReplyMatching, LostReplyCostsOneAttempt) {
    auto board = openPoeBoard();
    board->addFault(ReplyFault::silence(kStateCommand, 1));
    board->clearRecords();
    std::vector<uint8_t> window;
    ASSERT_EQ(exchangeWindow(0, window), 0);
    EXPECT_EQ(window, imageWindow(*board, 0, 56));
    EXPECT_EQ(requests(*board, kStateCommand).size(), 3u);
    ASSERT_EQ(exchangeWindow(54, window), 0);
    EXPECT_EQ(window, imageWindow(*board, 54, 56));
    EXPECT_EQ(requests(*board, kStateCommand).size(), 4u);
}

// The stale replies reach the message handler, which ignores replies.
TEST_P(ReplyMatching, StaleRepliesGoToTheHandler) {
    auto board = openPoeBoard();
    std::vector<uint8_t> seen;
    hid.setMessageHandler([&](UsbDioMessage& m) { seen.push_back(m.command()); });
    lateTwice(*board, kStateCommand);
    std::vector<uint8_t> window;
    ASSERT_EQ(exchangeWindow(0, window), 0);
    ASSERT_EQ(exchangeWindow(54, window), 0);
    EXPECT_EQ(seen, std::vector<uint8_t>{kStateCommand});
}

INSTANTIATE_TEST_SUITE_P(Boards, ReplyMatching, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "Echoing" : "NotEchoing"; });

// A board that echoes has shown it at the first window away from offset 0; from then on
// a reply with another window's offset is set aside even where nothing is owed: here the
// retry took the first attempt's reply, and the retry's own came after the next request.
TEST_F(LinkTest, EchoedOffsetSetsAsideAReplyNothingIsOwedFor) {
    auto board = BoardModel::poe(8);
    open(board);
    for (size_t i = 0; i < 8; ++i) {
        board->setPoint(boardsim::code::PoeTemperature, i, static_cast<uint16_t>(300 + i));
    }
    bus().deliverNow();
    hid.drain(10);
    const auto exchange = [&](uint32_t offset) {
        UsbDioMessage request = stateWindowRequest(kExtendedWindow, 0);
        setWindowOffset(request, kExtendedWindow, offset);
        UsbDioMessage reply;
        EXPECT_EQ(transactRetry(hid, request, reply), 0);
        const uint8_t* bytes = windowBytes(reply, kExtendedWindow);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 56), imageWindow(*board, offset, 56))
            << "offset " << offset;
    };
    exchange(54);
    // First attempt: its reply at 150 ms. Second: set that aside as owed, waited 100 ms
    // more, gave up at 250 ms; its reply comes at 270. Third: takes that one; its own
    // reply comes at 310 ms, after the request for the next window went out.
    board->addFault(ReplyFault::late(std::chrono::milliseconds(150), kStateCommand, 1));
    board->addFault(ReplyFault::late(std::chrono::milliseconds(170), kStateCommand, 1));
    board->addFault(ReplyFault::late(std::chrono::milliseconds(60), kStateCommand, 1));
    exchange(0);
    exchange(54);
}

// The whole initialisation sequence of the link with a board that echoes nothing.
class NotEchoingBoard : public LinkTest,
                        public ::testing::WithParamInterface<std::shared_ptr<BoardModel> (*)()> {};

TEST_P(NotEchoingBoard, OpensAndExchanges) {
    auto board = GetParam()();
    board->setEchoesRequests(false);
    open(board);
    UsbDioMessage request = boardInfoRequest(false, 1700000000u);
    UsbDioMessage reply;
    ASSERT_EQ(transactRetry(hid, request, reply), 0);
    const BoardInfo info = readBoardInfo(reply);
    EXPECT_EQ(reply.get32(board_info::kWallSeconds.at), 0u);  // nothing echoed

    uint8_t block[kConfigBlockSize] = {};
    ASSERT_EQ(readConfigBlock(hid, block), 0);
    EXPECT_EQ(std::vector<uint8_t>(block, block + kConfigBlockSize), board->configBlock());

    uint8_t codes[128];
    uint32_t count = 0;
    ASSERT_EQ(readIoLayout(hid, info.flags, codes, sizeof codes, count), 0);
    ASSERT_EQ(count, board->layout().size());

    const WindowLayout& layout = windowLayout(info.flags);
    for (uint32_t offset = 0; offset < board->reportSize(); offset += layout.step) {
        request = stateWindowRequest(layout, 0);
        setWindowOffset(request, layout, offset);
        ASSERT_EQ(transactRetry(hid, request, reply), 0) << offset;
        const uint8_t* bytes = windowBytes(reply, layout);
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + layout.size),
                  imageWindow(*board, offset, layout.size))
            << offset;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, NotEchoingBoard,
                         ::testing::Values(&BoardModel::basic, &BoardModel::extended,
                                           [] { return BoardModel::poe(8); }));

}  // namespace
}  // namespace korvel::test
