// The FunctionFS side of the board: answers the HID requests on ep0 and moves 64-byte
// reports between the interrupt endpoints and the board.
#pragma once

#include <memory>
#include <string>

#include "boardsim/board_model.h"
#include "gadget/hid_descriptors.h"

namespace korvel::gadget {

// Writes the descriptors into the mounted FunctionFS at `dir`, then calls `ready` (the
// endpoints exist; the UDC may be bound) and serves `board` until the process is killed.
// Commands on stdin (gadget/control.h) change the board meanwhile. `reset` runs, on a
// thread of the server, each time the board's watchdog has restarted it: whoever holds the
// UDC takes the board off the bus and plugs it in again.
// Returns only on a setup failure, with a message on stderr.
int serveFunction(const std::string& dir, bool withAltSetting, Shape shape,
                  std::shared_ptr<boardsim::BoardModel> board, void (*ready)(void*), void* context,
                  void (*reset)());

}  // namespace korvel::gadget
