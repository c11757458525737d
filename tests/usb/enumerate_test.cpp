// Enumeration on a real USB stack: records, port names, alternate settings, re-plug.
#include <gtest/gtest.h>
#include <unistd.h>

#include "link/backend/hid_libusb_internal.h"
#include "link/backend/usb_port_name.h"
#include "link/board_ids.h"
#include "usb_rig.h"

using namespace korvel;
using namespace korvel::usbrig;

namespace {

// The tests compare what enumeration reports with the gadget boards plugged into a real USB stack.
// Each gadget's serial picks its records out of the list, and the waits for "gone" and "listed"
// let the stack catch up after an unplug or plug. Child processes enumerate where the result
// depends on the user's rights.
TEST(Enumerate, RecordsCarryIdsStringsAndPortName) {
    Gadget board(boardA());
    const std::vector<Record> records = recordsOf(board.setup().serial);
    // The alternate setting lists the interface a second time, under the same path.
    ASSERT_EQ(records.size(), 2u);
    for (const Record& r : records) {
        EXPECT_EQ(r.vendorId, kBoardVendorId);
        EXPECT_EQ(r.productId, kExtendedBoardProductId);
        EXPECT_EQ(r.product, wide(board.setup().product));
        EXPECT_TRUE(r.manufacturer && !r.manufacturer->empty());
        EXPECT_EQ(r.release, 0x0100);
        EXPECT_EQ(r.interface, 0);
        EXPECT_EQ(r.portName, std::string("1-1"));
        EXPECT_EQ(access(nodeOfPath(r.path).c_str(), F_OK), 0) << r.path;
    }
    EXPECT_EQ(records[0].path, records[1].path);
    EXPECT_EQ(records[0].path.substr(0, 5), "0001:");
    // Characters 5 to 8 are left out of the check because they hold the address, which changes
    // with each plug. A path such as 0001:0004:00 would pass.
    EXPECT_EQ(records[0].path.substr(9), ":00");
}

TEST(Enumerate, FiltersByVendorAndProduct) {
    Gadget board(boardB());
    auto count = [](uint16_t vendor, uint16_t product) {
        size_t n = 0;
        usbhid::hid_device_info* list = usbhid::hid_enumerate(vendor, product);
        for (auto* d = list; d != nullptr; d = d->next) {
            ++n;
        }
        usbhid::hid_free_enumeration(list);
        return n;
    };
    EXPECT_EQ(count(kBoardVendorId, kPoeBoardProductId), 1u);
    // Product 0 stands for any product; the vendor still has to match, as the last line shows.
    EXPECT_EQ(count(kBoardVendorId, 0), 1u);
    EXPECT_EQ(count(kBoardVendorId, kBasicBoardProductId), 0u);
    EXPECT_EQ(count(0x1234, 0), 0u);
}

TEST(Enumerate, TwoBoardsEachOnTheirOwnBusAndPort) {
    Gadget a(boardA());
    Gadget b(boardB());
    const std::vector<Record> ra = recordsOf(a.setup().serial);
    const std::vector<Record> rb = recordsOf(b.setup().serial);
    // Not a fixed count here: the extended board is listed once per alternate setting, the other
    // board just once.
    ASSERT_FALSE(ra.empty());
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(ra[0].portName, std::string("1-1"));
    EXPECT_EQ(rb[0].portName, std::string("2-1"));
    EXPECT_NE(ra[0].path, rb[0].path);
}

TEST(Enumerate, ReplugKeepsThePortNameWithANewAddress) {
    Gadget board(boardB());
    const std::vector<Record> before = recordsOf(board.setup().serial);
    ASSERT_EQ(before.size(), 1u);
    board.unplug();
    // Without this wait the old record could still satisfy the wait for "listed", and both paths
    // would be the same.
    ASSERT_TRUE(waitGone(board.setup().serial));
    board.plug();
    ASSERT_TRUE(waitListed(board.setup().serial));
    const std::vector<Record> after = recordsOf(board.setup().serial);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].portName, before[0].portName);
    EXPECT_NE(after[0].path, before[0].path) << "a re-plugged device gets a new address";
}

TEST(Enumerate, WithoutReadableSysfsBoardsAreListedWithoutPortName) {
    Gadget board(boardB());
    usbhid::setSysfsUsbRoot("/nonexistent/sys/bus/usb/devices");
    const std::vector<Record> records = recordsOf(board.setup().serial);
    // The root is a setting of the whole process. It is put back before the assertions, since a
    // failing one leaves the test at once and would pass the wrong root on to later tests.
    usbhid::setSysfsUsbRoot(usbhid::kSysfsUsbDevices);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].portName, std::nullopt);
    EXPECT_EQ(records[0].serial, wide(board.setup().serial));
}

TEST(Enumerate, BoardsThatCannotBeOpenedAreListedWithoutStrings) {
    Gadget board(boardB());
    // User nobody may read the node but not open the device for its string descriptors.
    Child nobody({"enumerate", "--nobody"});
    EXPECT_EQ(nobody.readLine(), std::string("records 1 serials 0"));
    EXPECT_EQ(nobody.finish(), 0);
    // The same board lists its serial for root, so the empty strings above come from the user's
    // rights and not from the board.
    Child root({"enumerate"});
    EXPECT_EQ(root.readLine(), std::string("records 1 serials 1"));
    EXPECT_EQ(root.finish(), 0);
}

}  // namespace
