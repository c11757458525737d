// Arrival notices of the libusb layer on a real USB stack: a board bound to its UDC is
// announced once udev has told libusb; after the watch stops nothing is, and the claim
// on the USB context is given back.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "link/backend/usb_context.h"
#include "link/board_ids.h"
#include "usb_rig.h"

using namespace korvel;
using namespace korvel::usbrig;

namespace {

// The tests take a gadget board off a real USB stack, start a watch and plug the board in again,
// to see which arrivals are announced. The callback counts under a mutex and wakes the waiting
// test. The count runs on for the whole process and is not reset, so checks that nothing came
// compare it with an earlier reading.
struct Arrivals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
};

Arrivals& arrivals() {
    static Arrivals instance;
    return instance;
}

void onArrival() {
    Arrivals& a = arrivals();
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        ++a.count;
    }
    a.changed.notify_all();
}

bool waitArrivals(int count, std::chrono::seconds limit) {
    Arrivals& a = arrivals();
    std::unique_lock<std::mutex> lock(a.mutex);
    // The condition is tested before sleeping, so an arrival that came before this call counts as
    // well. False means the limit passed first.
    return a.changed.wait_for(lock, limit, [&] { return a.count >= count; });
}

int arrivalCount() {
    std::lock_guard<std::mutex> lock(arrivals().mutex);
    return arrivals().count;
}

TEST(Arrival, ABoundBoardOfAWatchedIdIsAnnouncedAndNothingOnceTheWatchStops) {
    Gadget board(boardB());
    board.unplug();
    // The board must be gone before the watch starts, so that the plug below is a new arrival.
    ASSERT_TRUE(waitGone(board.setup().serial));
    const int claims = usbhid::claimCount();
    const uint16_t products[] = {kBasicBoardProductId, kPoeBoardProductId};
    ASSERT_EQ(usbhid::hid_watch_arrivals(kBoardVendorId, products, 2, onArrival), 0);
    EXPECT_EQ(usbhid::claimCount(), claims + 1) << "the watch keeps the event thread";
    board.plug();
    EXPECT_TRUE(waitArrivals(1, std::chrono::seconds(60)));
    ASSERT_TRUE(waitListed(board.setup().serial));

    usbhid::hid_unwatch_arrivals();
    EXPECT_EQ(usbhid::claimCount(), claims);
    const int seen = arrivalCount();
    board.unplug();
    ASSERT_TRUE(waitGone(board.setup().serial));
    board.plug();
    // Once the board is listed the stack has seen it, so an unchanged count means more than having
    // looked too early.
    ASSERT_TRUE(waitListed(board.setup().serial));
    EXPECT_EQ(arrivalCount(), seen) << "after the watch stopped";
}

TEST(Arrival, AnotherProductIdIsNotAnnounced) {
    Gadget board(boardA());  // the extended board
    board.unplug();
    ASSERT_TRUE(waitGone(board.setup().serial));
    const int before = arrivalCount();
    const uint16_t products[] = {kPoeBoardProductId};
    ASSERT_EQ(usbhid::hid_watch_arrivals(kBoardVendorId, products, 1, onArrival), 0);
    board.plug();
    ASSERT_TRUE(waitListed(board.setup().serial));
    usbhid::hid_unwatch_arrivals();
    EXPECT_EQ(arrivalCount(), before);
}

}  // namespace
