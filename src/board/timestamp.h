// The wall-clock time stamp of every board document.
#pragma once

#include <cstdint>

namespace korvel {

// Seconds since 1970-01-01 00:00 UTC and their milliseconds (0 to 999), truncated, from
// the microsecond UTC clock.
void getTimestamp(int32_t& seconds, int32_t& milliseconds);

}  // namespace korvel
