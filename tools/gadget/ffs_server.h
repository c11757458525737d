// The FunctionFS side of the board: answers the HID requests on ep0 and moves 64-byte
// reports between the interrupt endpoints and the board.
#pragma once

#include <string>

namespace korvel::gadget {

// Writes the descriptors into the mounted FunctionFS at `dir`, then calls `ready` (the
// endpoints exist; the UDC may be bound) and serves until the process is killed.
// Returns only on a setup failure, with a message on stderr.
int serveFunction(const std::string& dir, bool withAltSetting, void (*ready)(void*), void* context);

}  // namespace korvel::gadget
