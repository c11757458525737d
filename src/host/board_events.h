// The board event handler: changes and error notices of a board, on its API thread.
// Changes become event documents for the host at once; what must run on the event loop
// (PoE fault mask, status reports, a quick discovery pass) is posted there, carrying the
// board's number. It never takes the registry lock.
#pragma once

#include <cstdint>
#include <string>

#include "board/trigger_board.h"

namespace korvel {

// Installs onBoardEvent as the board's event callback, for the number it is registered
// under.
void installBoardEventHandler(CTriggerBoard& board, int32_t number);

// kind 1: point (type, index) changed to value; kind 0: error notice with code `value`.
void onBoardEvent(int32_t number, int32_t kind, int32_t type, int32_t index, int32_t value,
                  UsbDioDevice* device);

// Writes the event document of one change into `text` (the board's, reused) and sends
// it; nothing for a change that is not reported (a button back at 0, a type without
// events).
void sendBoardEvent(std::string& text, int32_t number, int32_t type, int32_t index, int32_t value);

}  // namespace korvel
