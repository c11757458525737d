// Transactions over the simulated bus: one attempt, five attempts, the configuration
// block and the IO layout with its fallback. What the board saw is read back from it.
#include "link/transactions.h"

#include <gtest/gtest.h>

#include "link/link_sim.h"
#include "link/result_code.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;
using boardsim::LayoutCommand;
using boardsim::ReplyFault;

using TransactionTest = LinkTest;

constexpr uint32_t kBasicFlags = 0;
constexpr uint32_t kExtendedFlags = 1;

UsbDioMessage command(uint8_t cmd) {
    UsbDioMessage m;
    m[1] = cmd;
    return m;
}

// Records what reaches the message handler: command and byte 3 (the board's sequence
// number of its input reports).
struct HandlerLog {
    std::vector<std::pair<uint8_t, uint8_t>> seen;
    void install(UsbDioHidDevice& hid) {
        hid.setMessageHandler([this](UsbDioMessage& m) { seen.emplace_back(m[1], m[3]); });
    }
};

TEST_F(TransactionTest, TransactReturnsTheStatusOfTheMatchingReply) {
    UsbDioMessage request = command(1);
    UsbDioMessage reply;
    EXPECT_EQ(hid.transact(request, reply), NotOpen);
    auto board = open(BoardModel::extended());
    EXPECT_EQ(hid.transact(request, reply), 0);
    EXPECT_EQ(reply[1], 1);
    EXPECT_EQ(reply.verify(), 0);
    EXPECT_EQ(request.verify(), 0);  // sealed in place
    ASSERT_EQ(board->received().size(), 1u);
    EXPECT_EQ(board->received()[0].bytes, request.bytes);
}

TEST_F(TransactionTest, SilentBoardTimesOutPerAttempt) {
    auto board = open(BoardModel::extended());
    board->addFault(ReplyFault::silence());
    UsbDioMessage request = command(1);
    UsbDioMessage reply;
    auto start = Clock::now();
    EXPECT_EQ(hid.transact(request, reply), CommTimeout);
    EXPECT_GE(elapsedMs(start), 95);
    EXPECT_LT(elapsedMs(start), 1000);

    board->clearRecords();
    start = Clock::now();
    EXPECT_EQ(transactRetry(hid, request, reply), CommTimeout);
    EXPECT_GE(elapsedMs(start), 480);
    EXPECT_LT(elapsedMs(start), 3000);
    EXPECT_EQ(board->received().size(), 5u);
}

TEST_F(TransactionTest, BoardStatusIsRetriedFiveTimes) {
    auto board = open(BoardModel::extended());
    board->addFault(ReplyFault::withStatus(static_cast<int8_t>(0xF8)));
    UsbDioMessage request = command(1);
    UsbDioMessage reply;
    EXPECT_EQ(hid.transact(request, reply), CommandInvalid);
    board->clearRecords();
    EXPECT_EQ(transactRetry(hid, request, reply), CommandInvalid);
    EXPECT_EQ(board->received().size(), 5u);

    // A transient failure costs one attempt.
    board->clearFaults();
    board->addFault(ReplyFault::withStatus(-9, -1, 2));
    board->clearRecords();
    EXPECT_EQ(transactRetry(hid, request, reply), 0);
    EXPECT_EQ(board->received().size(), 3u);
}

TEST_F(TransactionTest, DamagedReplyEndsTheAttempt) {
    auto board = open(BoardModel::extended());
    UsbDioMessage request = command(1);
    UsbDioMessage reply;
    board->addFault(ReplyFault::badCheckByte());
    EXPECT_EQ(hid.transact(request, reply), MessageCrcInvalid);
    board->addFault(ReplyFault::missingPreamble());
    EXPECT_EQ(hid.transact(request, reply), MessagePreambleMissing);
    board->addFault(ReplyFault::badCheckByte());
    EXPECT_EQ(transactRetry(hid, request, reply), 0);
}

// Messages the board sends while the reply is due reach the handler in arrival order,
// before the transaction returns; so do messages already queued before the request.
TEST_F(TransactionTest, UnsolicitedMessagesReachTheHandlerInOrder) {
    auto board = open(BoardModel::extended());
    HandlerLog log;
    log.install(hid);
    board->sendErrorNotice(-13);
    bus().deliverNow();
    board->addFault(ReplyFault::burstBefore(3, 5));
    UsbDioMessage request = command(5);
    UsbDioMessage reply;
    EXPECT_EQ(hid.transact(request, reply), 0);
    EXPECT_EQ(reply[1], 5);
    ASSERT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(log.seen[0].first, 0);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(log.seen[i].first, 7);
    }
    EXPECT_EQ(static_cast<uint8_t>(log.seen[2].second - log.seen[1].second), 1);
    EXPECT_EQ(static_cast<uint8_t>(log.seen[3].second - log.seen[2].second), 1);
}

// However much a board sends meanwhile, a transaction without its reply ends about
// 100 ms after its write.
TEST_F(TransactionTest, ChatteringBoardCannotHoldATransaction) {
    auto board = open(BoardModel::extended());
    HandlerLog log;
    log.install(hid);
    board->addFault(ReplyFault::silence(1));
    board->setChatter(5ms);
    UsbDioMessage request = command(1);
    UsbDioMessage reply;
    const auto start = Clock::now();
    EXPECT_EQ(hid.transact(request, reply), CommTimeout);
    EXPECT_GE(elapsedMs(start), 95);
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_GT(log.seen.size(), 3u);
}

// A reply that comes after the attempt gave up is taken by the retry; the retry's own
// reply is then stale and must not be taken for the next window's.
TEST_F(TransactionTest, LateReplyIsNotTakenByTheNextTransaction) {
    auto board = open(BoardModel::poe(8));
    ASSERT_GT(board->reportSize(), 56u);
    HandlerLog log;
    log.install(hid);
    board->addFault(ReplyFault::late(150ms, 6, 1));
    UsbDioMessage request = command(6);
    UsbDioMessage reply;
    request.put16(5, 0);
    EXPECT_EQ(transactRetry(hid, request, reply), 0);
    EXPECT_EQ(reply.get16(5), 0);

    request = command(6);
    request.put16(5, 54);
    EXPECT_EQ(transactRetry(hid, request, reply), 0);
    EXPECT_EQ(reply.get16(5), 54);
    ASSERT_FALSE(log.seen.empty());
    for (const auto& [cmd, unused] : log.seen) {
        EXPECT_EQ(cmd, 6);  // the stale reply went to the handler, which ignores replies
    }
}

// A damaged message waiting in the queue fails the attempt before anything is sent;
// the retry then goes through.
TEST_F(TransactionTest, DamagedMessageQueuedBeforeTheRequest) {
    auto board = open(BoardModel::extended());
    boardsim::Report bad{};
    bad[0] = 0xAA;
    bad[1] = 7;
    bad[63] = 1;
    board->sendRaw(bad, false);
    bus().deliverNow();
    UsbDioMessage request = command(1);
    UsbDioMessage reply;
    EXPECT_EQ(hid.transact(request, reply), MessageCrcInvalid);
    EXPECT_TRUE(board->received().empty());
    EXPECT_EQ(hid.transact(request, reply), 0);
    EXPECT_EQ(board->received().size(), 1u);
}

TEST_F(TransactionTest, ConfigBlockInThreePieces) {
    auto board = BoardModel::extended();
    board->setName("Gate house").setBlockText("third text");
    open(board);
    uint8_t block[kConfigBlockSize] = {};
    ASSERT_EQ(readConfigBlock(hid, block), 0);
    EXPECT_EQ(std::vector<uint8_t>(block, block + kConfigBlockSize), board->configBlock());

    std::vector<std::array<int, 2>> pieces;
    for (const auto& r : requests(*board, 3)) {
        pieces.push_back({r[5] | (r[6] << 8), r[7]});
    }
    EXPECT_EQ(pieces, (std::vector<std::array<int, 2>>{{0, 51}, {51, 51}, {102, 45}}));
}

TEST_F(TransactionTest, ConfigBlockChecks) {
    auto board = open(BoardModel::extended());
    uint8_t block[kConfigBlockSize] = {};
    board->setBlockCrcBroken(true);
    EXPECT_EQ(readConfigBlock(hid, block), FlashError);
    board->setBlockCrcBroken(false);
    board->setBlockPreamble(0x55);  // the CRC is right, the preamble is not
    EXPECT_EQ(readConfigBlock(hid, block), FlashError);
    board->setBlockPreamble(0xAA);
    EXPECT_EQ(readConfigBlock(hid, block), 0);

    // A piece that fails keeps what came before it.
    std::fill(std::begin(block), std::end(block), 0);
    board->addFault(ReplyFault::withStatus(-13, 3, 1));  // first piece fails once: retried
    board->clearRecords();
    EXPECT_EQ(readConfigBlock(hid, block), 0);
    EXPECT_EQ(requests(*board, 3).size(), 4u);
    board->addFault(ReplyFault::silence(3));
    std::fill(std::begin(block), std::end(block), 0);
    EXPECT_EQ(readConfigBlock(hid, block), CommTimeout);
    EXPECT_EQ(block[0], 0);
}

struct LayoutCase {
    const char* name;
    size_t count;
    std::vector<int> offsets;
};

class IoLayout : public LinkTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(IoLayout, OneTransactionPer57Codes) {
    std::vector<uint8_t> codes(GetParam().count);
    for (size_t i = 0; i < codes.size(); ++i) {
        codes[i] = static_cast<uint8_t>(i % 3);
    }
    auto board = BoardModel::extended();
    board->setLayout(codes);
    open(board);
    uint8_t buffer[128];
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    uint32_t count = 9999;
    ASSERT_EQ(readIoLayout(hid, kExtendedFlags, buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, GetParam().count);
    for (size_t i = 0; i < std::min<size_t>(codes.size(), 128); ++i) {
        ASSERT_EQ(buffer[i], codes[i]) << i;
    }
    for (size_t i = codes.size(); i < 128; ++i) {
        ASSERT_EQ(buffer[i], 0) << i;
    }
    std::vector<int> offsets;
    for (const auto& r : requests(*board, 5)) {
        offsets.push_back(r[4]);
    }
    EXPECT_EQ(offsets, GetParam().offsets);
}

INSTANTIATE_TEST_SUITE_P(Counts, IoLayout,
                         ::testing::Values(LayoutCase{"None", 0, {0}}, LayoutCase{"Fifty", 50, {0}},
                                           LayoutCase{"FiftySeven", 57, {0}},
                                           LayoutCase{"FiftyEight", 58, {0, 57}},
                                           LayoutCase{"Hundred", 100, {0, 57}},
                                           LayoutCase{"HundredFourteen", 114, {0, 57}},
                                           LayoutCase{"TwoHundred", 200, {0, 57, 114}}),
                         [](const auto& p) { return std::string(p.param.name); });

struct FallbackCase {
    const char* name;
    std::vector<uint8_t> boardCodes;
    std::vector<uint8_t> expected;
};

class LayoutFallback : public LinkTest, public ::testing::WithParamInterface<FallbackCase> {};

// A board without command 5: its outputs are read from the bitmap of command 2.
TEST_P(LayoutFallback, FromTheOutputBitmap) {
    auto board = BoardModel::basic();
    board->setLayout(GetParam().boardCodes);
    open(board);
    uint8_t buffer[128];
    uint32_t count = 0;
    ASSERT_EQ(readIoLayout(hid, kBasicFlags, buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, GetParam().expected.size());
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + count), GetParam().expected);
    EXPECT_EQ(requests(*board, 5).size(), 5u);
    const auto exchanges = board->stateExchanges();
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_FALSE(exchanges[0].write);  // the board keeps its outputs
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, LayoutFallback,
    ::testing::Values(
        FallbackCase{"Outputs1To4", {0, 1, 1, 1, 1, 0, 0, 0}, {0, 1, 1, 1, 1, 0, 0, 0}},
        FallbackCase{"RelayAtPoint0", {1, 0, 0, 0, 0, 0, 0, 0}, {0x41, 0, 0, 0, 0, 0, 0, 0}},
        FallbackCase{
            "ThreeInputsFiveOutputs", {0x41, 1, 1, 0, 1, 0, 1, 0}, {0x41, 1, 1, 0, 1, 0, 1, 0}},
        FallbackCase{"BasicModel",
                     {0x41, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                     {0x41, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(TransactionTest, FallbackAfterASilentLayoutCommand) {
    auto board = BoardModel::basic();
    board->setLayoutCommand(LayoutCommand::Silent);
    open(board);
    uint8_t buffer[128];
    uint32_t count = 0;
    const auto start = Clock::now();
    ASSERT_EQ(readIoLayout(hid, kBasicFlags, buffer, sizeof buffer, count), 0);
    EXPECT_GE(elapsedMs(start), 480);
    EXPECT_EQ(count, 12u);
    EXPECT_EQ(buffer[0], 0x41);

    // A board that answers neither: the fallback's failure is the result.
    board->addFault(ReplyFault::silence(2));
    EXPECT_EQ(readIoLayout(hid, kBasicFlags, buffer, sizeof buffer, count), CommTimeout);
}

TEST_F(TransactionTest, LayoutLongerThanTheBuffer) {
    std::vector<uint8_t> codes(200, 0);
    auto board = BoardModel::extended();
    board->setLayout(codes);
    open(board);
    uint8_t buffer[60];
    uint32_t count = 0;
    ASSERT_EQ(readIoLayout(hid, kExtendedFlags, buffer, sizeof buffer, count), 0);
    EXPECT_EQ(count, 200u);
    EXPECT_EQ(requests(*board, 5).size(), 2u);  // 57, then 3 more fill the buffer
}

// The fallback is for a board that lacks command 5, which only a basic board may. An
// extended board whose command 5 fails, whether silent or refusing, fails the read with
// that code instead of opening with a layout of inputs and outputs only.
struct FailingLayoutCase {
    const char* name;
    uint32_t flags;
    ReplyFault fault;
    int32_t expected;
    size_t bitmapRequests;

    friend void PrintTo(const FailingLayoutCase& c, std::ostream* os) { *os << c.name; }
};

class FailingLayoutCommand : public LinkTest,
                             public ::testing::WithParamInterface<FailingLayoutCase> {};

TEST_P(FailingLayoutCommand, FallsBackOnlyForABasicBoard) {
    auto board = BoardModel::extended();
    board->addFault(GetParam().fault);
    open(board);
    uint8_t buffer[128];
    uint32_t count = 0;
    EXPECT_EQ(readIoLayout(hid, GetParam().flags, buffer, sizeof buffer, count),
              GetParam().expected);
    EXPECT_EQ(requests(*board, 5).size(), 5u);
    EXPECT_EQ(requests(*board, 2).size(), GetParam().bitmapRequests);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailingLayoutCommand,
    ::testing::Values(
        FailingLayoutCase{"ExtendedSilent", kExtendedFlags, ReplyFault::silence(5), CommTimeout, 0},
        FailingLayoutCase{"ExtendedRefuses", kExtendedFlags, ReplyFault::withStatus(-8, 5),
                          CommandInvalid, 0},
        FailingLayoutCase{"ExtendedFlashError", 0x101, ReplyFault::withStatus(-13, 5), FlashError,
                          0},
        FailingLayoutCase{"BasicSilent", kBasicFlags, ReplyFault::silence(5), 0, 1},
        FailingLayoutCase{"BasicRefuses", 0x100, ReplyFault::withStatus(-8, 5), 0, 1}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::test
