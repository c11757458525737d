#include "device/board_arrivals.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "link/board_ids.h"
#include "link/hid_access.h"

namespace korvel {

int startBoardArrivalNotices(BoardArrivalNotice notice) {
    std::array<uint16_t, kBoardIds.size()> products{};
    for (size_t i = 0; i < kBoardIds.size(); ++i) {
        products[i] = usbProduct(kBoardIds[i]);
    }
    return usbhid::hid_watch_arrivals(kBoardVendorId, products.data(), products.size(), notice);
}

void stopBoardArrivalNotices() {
    usbhid::hid_unwatch_arrivals();
}

}  // namespace korvel
