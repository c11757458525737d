#include "device/io_point.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/io_type.h"

namespace korvel {

namespace {

// A phase that would end this far ahead means the clock jumped back; restart it now.
const boost::posix_time::time_duration kMaxPhaseAhead = boost::posix_time::hours(1);

}  // namespace

IoPoint::IoPoint(int32_t code)
    : attributes(pointAttributes(code)),
      nextToggle(boost::posix_time::microsec_clock::universal_time()) {
    normal = isWord() ? 0 : 1;
    raw = normal;
}

bool IoPoint::setLogical(uint32_t value) {
    return setRaw(normal ^ value);
}

bool IoPoint::setRaw(uint32_t value) {
    if (value != raw) {
        changed = 1;
    }
    raw = value;
    return changed != 0;
}

bool IoPoint::configure(uint8_t normalState, int32_t on, int32_t off) {
    // A word point has no polarity and cannot flash.
    if (isWord() && (normalState != 0 || on != 0 || off != 0)) {
        return false;
    }
    onTime = on;
    offTime = off;
    if (normalState != normal && isWritable()) {
        // An output keeps its logical value, so its level on the board flips.
        raw = raw == 0 ? 1 : 0;
    }
    changed |= static_cast<uint8_t>(normal ^ normalState);
    normal = normalState;
    return changed != 0;
}

bool IoPoint::takeChanged() {
    const bool report = changed != 0 && (attributes & AttrSilent) == 0;
    changed = 0;
    return report;
}

uint32_t IoPoint::outputLevel() {
    if (!isWritable() || onTime == 0 || offTime == 0 || logicalValue() == 0) {
        return raw;
    }
    return outputLevel(boost::posix_time::microsec_clock::universal_time());
}

uint32_t IoPoint::outputLevel(const boost::posix_time::ptime& now) {
    if (!isWritable() || onTime == 0 || offTime == 0 || logicalValue() == 0) {
        return raw;
    }
    if (!(nextToggle < now)) {
        return phase;
    }
    const uint8_t old = phase;
    phase = old ^ 1;
    // Level 1 lasts the on time, level 0 the off time.
    const int32_t ms = old == 1 ? offTime : onTime;
    boost::posix_time::ptime next = nextToggle + boost::posix_time::milliseconds(ms);
    if (now > next) {
        next = now;  // fell behind, e.g. after being off for a while
    } else if (next - now >= kMaxPhaseAhead) {
        next = now;
    }
    nextToggle = next;
    return phase;
}

bool IoPoint::isWord() const {
    return (attributes & AttrWord) != 0;
}
bool IoPoint::isWritable() const {
    return (attributes & AttrWritable) != 0;
}

}  // namespace korvel
