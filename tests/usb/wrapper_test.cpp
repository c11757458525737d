// The HID device wrapper on a real USB stack with the board firmware model behind the
// gadget: the same model the in-process simulated bus uses.
#include <gtest/gtest.h>

#include "boardsim/board_model.h"
#include "link/board_ids.h"
#include "link/board_info_message.h"
#include "link/result_code.h"
#include "link/transactions.h"
#include "link/usb_dio_hid_device.h"
#include "usb_rig.h"

using namespace korvel;
using namespace korvel::usbrig;

namespace {

const std::vector<uint32_t> kIds(kBoardIds.begin(), kBoardIds.end());

TEST(Wrapper, TalksToBothBoardsAtOnce) {
    Gadget a(boardA());
    Gadget b(boardB());
    UsbDioHidDevice hidA;
    UsbDioHidDevice hidB;
    ASSERT_EQ(hidA.open(kIds, a.setup().serial), NoError);
    ASSERT_EQ(hidB.open(kIds, b.setup().serial), NoError);
    // 64 of the 70 characters.
    EXPECT_EQ(hidA.getProductString(), a.setup().product.substr(0, 64));
    EXPECT_EQ(hidB.getProductString(), b.setup().product);

    // The in-process model of the same kind as boardB supplies the expected number of layout
    // entries, so the test need not state it.
    const auto model = boardsim::BoardModel::poe();
    uint8_t layout[256];
    uint32_t count = 0;
    EXPECT_EQ(readIoLayout(hidB, kExtendedProtocolFlag, layout, sizeof layout, count), NoError);
    EXPECT_EQ(count, model->layout().size());
    uint8_t block[kConfigBlockSize];
    EXPECT_EQ(readConfigBlock(hidA, block), NoError);
    EXPECT_EQ(readConfigBlock(hidB, block), NoError);
}

// B comes up first, so a list in order of arrival would start with B. The expected A, B shows that
// the port decides, and a single A that its two records are merged.
TEST(Wrapper, EnumerateSerialsInPortOrderOncePerBoard) {
    Gadget b(boardB());  // plugged first, but on the later port
    Gadget a(boardA());  // two records: the alternate setting
    std::vector<std::string> serials;
    EXPECT_EQ(UsbDioHidDevice::enumerateSerials(kIds, serials), NoError);
    EXPECT_EQ(serials, (std::vector<std::string>{a.setup().serial, b.setup().serial}));
    EXPECT_EQ(UsbDioHidDevice::enumerateSerials(kIds, serials), NoError);
    EXPECT_EQ(serials.size(), 2u) << "serials already listed are not added again";
}

TEST(Wrapper, UnpluggedBoardTimesOutAndReopensAfterReplug) {
    Gadget b(boardB());
    UsbDioHidDevice hid;
    ASSERT_EQ(hid.open(kIds, b.setup().serial), NoError);
    uint8_t block[kConfigBlockSize];
    ASSERT_EQ(readConfigBlock(hid, block), NoError);
    b.unplug();
    // unplug returns before the host has noticed, so without this wait the reads below might still
    // reach the board.
    ASSERT_TRUE(waitGone(b.setup().serial));
    UsbDioMessage message;
    // The loss is not reported as such: reading looks like a silent board and draining succeeds.
    // Only a transaction that needs an answer fails.
    EXPECT_EQ(hid.readMessage(message, 100), CommTimeout);
    EXPECT_EQ(hid.drain(10), NoError);
    EXPECT_NE(readConfigBlock(hid, block), NoError);
    // The handle belongs to the device that left the bus; the replugged board is a new device and
    // needs a new open.
    hid.close();
    b.plug();
    ASSERT_TRUE(waitListed(b.setup().serial));
    ASSERT_EQ(hid.open(kIds, b.setup().serial), NoError);
    EXPECT_EQ(readConfigBlock(hid, block), NoError);
}

}  // namespace
