// Who holds a board's device node, for the log line of an open that found it busy.
#pragma once

#include <string>

namespace korvel::usbhid {

// The process holding an flock on the node (from /proc/locks), else one other process
// that has it open (from /proc/*/fd); 0 when none can be found.
int findNodeHolder(const std::string& node);

}  // namespace korvel::usbhid
