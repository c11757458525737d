// Arrival notices for the board models, so that a board plugged in is opened without
// waiting for the next periodic discovery pass.
#pragma once

namespace korvel {

// Runs on a thread of the USB layer each time a board of one of the three models appears
// on the bus; it must return quickly and must not call the USB layer.
using BoardArrivalNotice = void (*)();

// 0 when notices will come; -1 when the USB layer cannot give them (it logs that once).
// A later call replaces the earlier notice.
int startBoardArrivalNotices(BoardArrivalNotice notice);
// Once it returns, no notice runs any more. Safe when none were started.
void stopBoardArrivalNotices();

}  // namespace korvel
