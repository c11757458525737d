// Who holds a board's device node, for the log line of an open that found it busy. The
// search reads /proc, about 5 microseconds a descriptor (half a second on a host with
// 100,000 open descriptors), so it is asked only for a line that will be printed, and it
// keeps to a budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <string>

namespace korvel::usbhid {

struct HolderSearchBudget {
    std::chrono::steady_clock::duration time = std::chrono::milliseconds(10);
    // Processes and descriptors looked at, all searches of one call together.
    size_t entries = std::numeric_limits<size_t>::max();
};

// The process holding an flock on the node (from /proc/locks), when it has the node open
// itself: the pid there is the process that took the lock, which may have passed it to a
// child and gone, its pid free for anyone. Else one process other than this one that has
// the node open (from /proc/*/fd). 0 when none is found within the budget.
int findNodeHolder(const std::string& node, const HolderSearchBudget& budget = {});

}  // namespace korvel::usbhid
