// Notices of boards arriving on the bus: any of the board models, as the HID layer sees
// them appear. A layer that cannot give notices says so in the log once.
#pragma once

namespace korvel {

// `notice` runs on a thread of the HID layer each time a board appears; it must return
// quickly, throw nothing and call no board operation. A later call replaces the earlier
// watch.
void watchArrivingBoards(void (*notice)());
// Once it returns no notice runs any more. Safe without a watch.
void unwatchArrivingBoards();

}  // namespace korvel
