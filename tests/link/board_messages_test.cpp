// The named board messages: requests built as the firmware model expects them, replies of
// the model read back field by field, texts bounded by their own fields.
#include <gtest/gtest.h>

#include <cstring>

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

using BoardMessages = LinkTest;

// Checks the board messages from both sides: requests are compared with the exact bytes they must
// hold, and replies of the simulated board are read back into fields. The layout tests need no
// board and only look at offsets, lengths and byte order. The BoardMessages tests open a
// BoardModel on the simulated link, set its values, and then either run a transaction or let the
// model send on its own. Unasked messages arrive through the handler on hid once the bus has
// delivered and drain() has run.
TEST(BoardMessageLayout, BoardInfoRequestBytes) {
    const UsbDioMessage request = boardInfoRequest(true, 0x01020304u);
    UsbDioMessage expected;
    expected[1] = 1;
    expected[4] = 1;
    expected[32] = 1;
    expected[40] = 0x04;
    // The value goes out with its lowest byte first: 0x01020304 becomes 04 03 02 01 in bytes 40 to
    // 43.
    expected[41] = 0x03;
    expected[42] = 0x02;
    expected[43] = 0x01;
    // Compares the whole message, so any byte not set above has to be zero.
    EXPECT_EQ(request.bytes, expected.bytes);
    EXPECT_EQ(boardInfoRequest(false, 0)[4], 0);
}

TEST_F(BoardMessages, BoardInfoReplyFromTheModel) {
    auto board = BoardModel::extended();
    board->setTypeText("DIOX").setFirmware("2.31").setInfoValue(0xA1B2C3D4u).setFlags(0x103);
    board->setWatchdogResetFlag(true);
    open(board);
    UsbDioMessage request = boardInfoRequest(false, 1700000000u);
    UsbDioMessage reply;
    ASSERT_EQ(transactRetry(hid, request, reply), 0);
    const BoardInfo info = readBoardInfo(reply);
    EXPECT_EQ(info.type, "DIOX");
    EXPECT_EQ(info.firmware, "2.31");
    EXPECT_EQ(info.flags, 0x103u);
    EXPECT_TRUE(isExtendedProtocol(info.flags));
    EXPECT_EQ(info.infoValue, 0xA1B2C3D4u);
    EXPECT_TRUE(info.watchdogReset);
    const auto seen = requests(*board, 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][4], 0);
}

// A text that fills its field has no terminator; it ends where its field ends.
TEST_F(BoardMessages, TextsThatFillTheirFieldsStayInThem) {
    auto board = BoardModel::basic();
    board->setTypeText("ABCDEFGHIJ").setFirmware("FIRMWARE-17-BYTES");
    open(board);
    UsbDioMessage request = boardInfoRequest(true, 0);
    UsbDioMessage reply;
    ASSERT_EQ(transactRetry(hid, request, reply), 0);
    const BoardInfo info = readBoardInfo(reply);
    EXPECT_EQ(info.type, "ABCDEFGHIJ");
    EXPECT_EQ(info.firmware, "FIRMWARE-17-BYTES");
    EXPECT_FALSE(isExtendedProtocol(info.flags));
    EXPECT_FALSE(info.watchdogReset);
}

TEST_F(BoardMessages, ConfigBlockTexts) {
    auto board = BoardModel::extended();
    open(board);
    // The 64 characters of the serial and the 16 of the block text must come back whole, with
    // nothing of a neighbouring field attached.
    board->setBoardSerial(std::string(64, 's'))
        .setName("Gate house")
        .setBlockText("0123456789abcdef");
    uint8_t block[kConfigBlockSize] = {};
    ASSERT_EQ(readConfigBlock(hid, block), 0);
    const ConfigBlockTexts texts = readConfigBlockTexts(block);
    EXPECT_EQ(texts.serial, std::string(64, 's'));
    EXPECT_EQ(texts.name, "Gate house");
    EXPECT_EQ(texts.text, "0123456789abcdef");
    EXPECT_EQ(checkConfigBlock(block), 0);
    // The block passed its check as it was read, so this one flipped bit of the stored CRC is what
    // turns the result into FlashError.
    block[config_block::kCrc.at] ^= 1;
    EXPECT_EQ(checkConfigBlock(block), FlashError);
}

TEST(BoardMessageLayout, ConfigPieces) {
    // A piece holds at most 51 bytes and is cut short at the end, 147. Offset 96 still gets a full
    // piece, as 96 + 51 = 147, while 97 leaves 50 and 102 leaves 45.
    EXPECT_EQ(configPieceLength(0), 51u);
    EXPECT_EQ(configPieceLength(51), 51u);
    EXPECT_EQ(configPieceLength(96), 51u);
    EXPECT_EQ(configPieceLength(97), 50u);
    EXPECT_EQ(configPieceLength(102), 45u);
    const UsbDioMessage request = configPieceRequest(0x0166, 45);
    EXPECT_EQ(request[1], 3);
    // The offset is split with the low byte first: 0x0166 gives 0x66 and 0x01, followed by the
    // length.
    EXPECT_EQ(request[5], 0x66);
    EXPECT_EQ(request[6], 0x01);
    EXPECT_EQ(request[7], 45);
}

TEST(BoardMessageLayout, StateWindows) {
    EXPECT_EQ(&windowLayout(1), &kExtendedWindow);
    // A nonzero flags word is not enough for the extended window: 0x100 alone still selects the
    // basic one.
    EXPECT_EQ(&windowLayout(0x100), &kBasicWindow);
    UsbDioMessage extended = stateWindowRequest(kExtendedWindow, 1);
    setWindowOffset(extended, kExtendedWindow, 108);
    EXPECT_EQ(extended[1], 6);
    EXPECT_EQ(extended[4], 1);
    EXPECT_EQ(extended.get16(5), 108);
    EXPECT_EQ(windowBytes(extended, kExtendedWindow), extended.data() + 7);
    EXPECT_EQ(kExtendedWindow.at + kExtendedWindow.size, 63u);  // up to the check byte

    UsbDioMessage basic = stateWindowRequest(kBasicWindow, 0);
    setWindowOffset(basic, kBasicWindow, 25);
    EXPECT_EQ(basic[1], 2);
    EXPECT_EQ(basic[4], 0);
    EXPECT_EQ(basic.get16(5), 0);  // the basic protocol carries no offset
    EXPECT_EQ(windowBytes(basic, kBasicWindow), basic.data() + 35);
    // The window starts at byte 35 and holds 27 bytes, and 35 + 27 = 62.
    EXPECT_EQ(kBasicWindow.at + kBasicWindow.size, 62u);
}

// The unasked messages as the model sends them.
TEST_F(BoardMessages, UnaskedMessagesFromTheModel) {
    auto board = open(BoardModel::poe(8));
    ASSERT_GT(board->reportSize(), 56u);
    std::vector<UsbDioMessage> seen;
    // Stores a copy of each message, so they can be read after the handler has returned.
    hid.setMessageHandler([&](UsbDioMessage& m) { seen.push_back(m); });
    board->sendErrorNotice(-13);
    // The last temperature lies in the second window.
    ASSERT_TRUE(board->setPoint(boardsim::code::PoeTemperature, 7, 1234));
    bus().deliverNow();
    ASSERT_EQ(hid.drain(20), 0);
    ASSERT_EQ(seen.size(), 2u);

    const UnaskedMessage notice = readUnaskedMessage(seen[0]);
    EXPECT_EQ(notice.kind, UnaskedMessage::Kind::ErrorNotice);
    EXPECT_EQ(notice.errorCode, -13);

    const UnaskedMessage input = readUnaskedMessage(seen[1]);
    ASSERT_EQ(input.kind, UnaskedMessage::Kind::InputReport);
    // The second window starts at 54 although a window holds 56 bytes, so its first two bytes
    // repeat the end of a window that starts at 0.
    EXPECT_EQ(input.offset, 54u);
    EXPECT_EQ(input.size, 56u);
    const std::vector<uint8_t> image = board->image();
    // The image may end inside the window. With an image of 100 bytes only 46 would be left after
    // offset 54, and just those are compared.
    const size_t n = std::min<size_t>(56, image.size() - 54);
    EXPECT_EQ(std::vector<uint8_t>(input.window, input.window + n),
              std::vector<uint8_t>(image.begin() + 54, image.begin() + 54 + static_cast<long>(n)));
}

TEST_F(BoardMessages, BasicInputReportFromTheModel) {
    auto board = open(BoardModel::basic());
    std::vector<UsbDioMessage> seen;
    hid.setMessageHandler([&](UsbDioMessage& m) { seen.push_back(m); });
    ASSERT_TRUE(board->setInput(3, false));
    bus().deliverNow();
    ASSERT_EQ(hid.drain(20), 0);
    ASSERT_EQ(seen.size(), 1u);
    const UnaskedMessage input = readUnaskedMessage(seen[0]);
    ASSERT_EQ(input.kind, UnaskedMessage::Kind::InputReport);
    EXPECT_EQ(input.offset, 0u);
    EXPECT_EQ(input.size, 27u);
    const std::vector<uint8_t> image = board->image();
    // Compares as many bytes as the image has, which therefore must not exceed the 27 of the
    // window.
    EXPECT_EQ(std::memcmp(input.window, image.data(), image.size()), 0);

    UsbDioMessage other;
    // A message number that is neither a notice nor an input report must come back as Other rather
    // than be read as one of them.
    other[1] = 9;
    EXPECT_EQ(readUnaskedMessage(other).kind, UnaskedMessage::Kind::Other);
}

TEST(BoardMessageLayout, IoLayoutRequest) {
    const UsbDioMessage request = ioLayoutRequest(114);
    EXPECT_EQ(request[1], 5);
    EXPECT_EQ(request[4], 114);
    // The codes may run up to byte 62, as the check byte follows at 63.
    EXPECT_EQ(io_layout::kCodes.end(), 63u);
    EXPECT_EQ(io_layout::kBitmapPoints, 216u);
}

TEST(BoardMessageLayout, FieldText) {
    const uint8_t bytes[] = {'a', 'b', 0, 'c', 'd', 'e', 'f'};
    // The field of seven bytes stops at the zero and gives "ab". The one at 3 has no zero in its
    // two bytes and ends after "cd", though "e" follows. The one at 2 begins on the zero, so it is
    // empty.
    EXPECT_EQ(fieldText(bytes, MessageField{0, 7}), "ab");
    EXPECT_EQ(fieldText(bytes, MessageField{3, 2}), "cd");
    EXPECT_EQ(fieldText(bytes, MessageField{2, 3}), "");
}

}  // namespace
}  // namespace korvel::test
