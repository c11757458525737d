#include "board/timestamp.h"

#include <chrono>

namespace korvel {

void getTimestamp(int32_t& seconds, int32_t& milliseconds) {
    // The system clock's count since 1970 as it is: microsec_clock would split it into a
    // calendar date (gmtime, under a lock) only to take the epoch off again.
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    seconds = static_cast<int32_t>(micros / 1000000);
    milliseconds = static_cast<int32_t>((micros % 1000000) / 1000);
}

}  // namespace korvel
