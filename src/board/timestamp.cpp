/*
 * Splits the UTC time into whole seconds since 1970 and the remaining milliseconds, both from one
 * clock reading so that they belong together.
 */
#include "board/timestamp.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace korvel {

void getTimestamp(int32_t& seconds, int32_t& milliseconds) {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t micros =
        (boost::posix_time::microsec_clock::universal_time() - epoch).total_microseconds();
    seconds = static_cast<int32_t>(micros / 1000000);
    milliseconds = static_cast<int32_t>((micros % 1000000) / 1000);
}

}  // namespace korvel
