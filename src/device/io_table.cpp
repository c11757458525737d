/*
 * Turns a board's string of point codes into addressed points and moves their values to and from
 * windows of the bit-packed report. build lays the points out and reads the board flags, so these
 * must be set before it; fitOneWindow may then trim the result. applyReport and fillReport share
 * one walk that picks points by mask and window. setValue and configurePoint change only the
 * stored points and may raise the outputs-changed flag; the new levels enter a report at the next
 * fillReport.
 */
#include "device/io_table.h"

#include <algorithm>
#include <cstddef>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/endian/conversion.hpp>

#include "link/result_code.h"

namespace korvel {

namespace {

// Selection goes by list, not by a point's own attributes, so a relay follows the outputs it is
// stored with.
bool maskSelects(uint32_t mask, uint32_t type) {
    return (mask & (isWritableType(static_cast<int32_t>(type)) ? kMaskWritable : kMaskReadOnly)) !=
           0;
}

}  // namespace

IoTable::IoTable() : lists_(kIoTypeCount) {}

// Empties the lists but keeps all of them, since the range checks compare against lists_.size().
// Board flags, poll period, report size and the outputs-changed flag stay as they were.
void IoTable::reset() {
    lists_.resize(kIoTypeCount);
    for (auto& list : lists_) {
        list.clear();
    }
}

uint32_t IoTable::count(uint32_t type) const {
    return type < lists_.size() ? static_cast<uint32_t>(lists_[type].size()) : 0;
}

uint32_t IoTable::totalCount() const {
    size_t total = 0;
    for (const auto& list : lists_) {
        total += list.size();
    }
    return static_cast<uint32_t>(total);
}

int32_t IoTable::append(uint32_t type, const IoPoint& point) {
    if (type >= lists_.size()) {
        return PointOutOfRange;
    }
    lists_[type].push_back(point);
    return NoError;
}

// Added points are default ones: code 0, address 0, no writable attribute. Only build gives points
// their place in the report.
int32_t IoTable::resize(uint32_t type, uint32_t n) {
    if (type >= lists_.size()) {
        return PointOutOfRange;
    }
    lists_[type].resize(n);
    return NoError;
}

int32_t IoTable::clearType(uint32_t type) {
    if (type >= lists_.size()) {
        return PointOutOfRange;
    }
    lists_[type].clear();
    return NoError;
}

// The type is tested first, so lists_[type] is never indexed with a type that has no list.
bool IoTable::inRange(uint32_t type, uint32_t index) const {
    return type < lists_.size() && index < lists_[type].size();
}

int32_t IoTable::getValue(uint32_t type, uint32_t index) const {
    if (!inRange(type, index)) {
        return PointOutOfRange;
    }
    return static_cast<int32_t>(lists_[type][index].logicalValue());
}

int32_t IoTable::getNormalState(uint32_t type, uint32_t index) const {
    if (!inRange(type, index)) {
        return PointOutOfRange;
    }
    return lists_[type][index].normal;
}

bool IoTable::isRelay(uint32_t type, uint32_t index) const {
    return inRange(type, index) && isRelayAttribute(lists_[type][index].attributes);
}

// The point's flag is cleared even when a silent point makes the answer 0.
int32_t IoTable::takeChanged(uint32_t type, uint32_t index) {
    if (!inRange(type, index)) {
        return PointOutOfRange;
    }
    return lists_[type][index].takeChanged() ? 1 : 0;
}

int32_t IoTable::setValue(uint32_t type, uint32_t index, uint32_t value) {
    if (!inRange(type, index)) {
        return PointOutOfRange;
    }
    if (!isWritableType(static_cast<int32_t>(type))) {
        return ParameterValueInvalid;
    }
    IoPoint& p = lists_[type][index];
    // Feeding the watchdog repeats one value; alternating with 65535 makes every feed a
    // change that reaches the board.
    if (type == static_cast<uint32_t>(IoWatchdog) && p.logicalValue() == value) {
        // Three feeds of 10 store 10, 65535, 10: the third finds 65535 in place and goes in as
        // given.
        value = 65535;
    }
    // setLogical returns the point's change flag, which stays set until takeChanged. Storing an
    // equal value therefore still raises outputsChanged_ while an earlier change is unreported.
    if (p.setLogical(value)) {
        outputsChanged_ = 1;
    }
    return NoError;
}

int32_t IoTable::configurePoint(uint32_t type, uint32_t index, uint8_t normalState, int32_t onTime,
                                int32_t offTime) {
    if (!inRange(type, index)) {
        return PointOutOfRange;
    }
    if (lists_[type][index].configure(normalState, onTime, offTime)) {
        outputsChanged_ = 1;
    }
    // Switching flashing off keeps the poll period it had.
    if (onTime != 0 && offTime != 0) {
        // A full rescan, because the new times may be slower than the old ones and the period must
        // then be able to grow again.
        pollPeriod_ = computePollPeriod();
    }
    return NoError;
}

int32_t IoTable::computePollPeriod() const {
    if (lists_.empty()) {
        return kDefaultPollPeriodMs;
    }
    int32_t period = kDefaultPollPeriodMs;
    for (uint32_t type = 0; type < lists_.size(); ++type) {
        if (!isWritableType(static_cast<int32_t>(type))) {
            continue;
        }
        for (const IoPoint& p : lists_[type]) {
            if (p.onTime != 0 && p.offTime != 0) {
                // Points flashing 500/200 and 30/1000 bring 900 down to 200 and then to 30, which
                // the lower limit lifts to 50.
                period = std::min({period, p.offTime, p.onTime});
            }
        }
    }
    return std::max(period, kMinPollPeriodMs);
}

int32_t IoTable::activePollPeriod() const {
    int32_t period = kDefaultPollPeriodMs;
    for (uint32_t type = 0; type < lists_.size(); ++type) {
        if (!isWritableType(static_cast<int32_t>(type))) {
            continue;
        }
        for (const IoPoint& p : lists_[type]) {
            // The same conditions under which outputLevel flashes a point; the two must stay in
            // step.
            if (p.onTime != 0 && p.offTime != 0 && p.logicalValue() != 0) {
                period = std::min({period, p.offTime, p.onTime});
            }
        }
    }
    return std::max(period, kMinPollPeriodMs);
}

// Addresses follow the order of the codes, so that order fixes where each point sits in the
// report.
int32_t IoTable::build(const uint8_t* codes, size_t n) {
    reset();
    // Without board flag 1, bits 4, 5 and 7 of a code are ignored: 0x91 becomes 1, while the
    // relay's 0x41 passes unchanged.
    const uint32_t codeMask = (boardFlags_ & 1) != 0 ? 0xFF : 0x4F;
    uint32_t bit = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t code = static_cast<int32_t>(codes[i] & codeMask);
        IoPoint p(code);
        // The point was already made from the relay code, so it keeps its relay attributes inside
        // the outputs list.
        const int32_t list = code == RelayCode ? IoOutputs : code;
        if (isWordType(list)) {
            // Words start on a byte boundary, as the report walk reads them by whole bytes. After
            // three bit points, bit is 3, the word gets address 8 and the next point starts at 24.
            bit = (bit + 7) & ~7u;
            p.address = bit;
            bit += 16;
        } else {
            p.address = bit;
            bit += 1;
        }
        p.setLogical(0);
        // An unknown code keeps its bit so that the points after it stay in place.
        append(static_cast<uint32_t>(list), p);
    }
    reportSize_ = (bit + 7) / 8;
    singleWindow_ = false;
    return NoError;
}

uint32_t IoTable::fitOneWindow(uint32_t bytes) {
    uint32_t dropped = 0;
    for (uint32_t type = 0; type < lists_.size(); ++type) {
        const uint32_t width = isWordType(static_cast<int32_t>(type)) ? 2 : 1;
        std::vector<IoPoint>& list = lists_[type];
        size_t keep = 0;
        // With 64 bytes, a bit point at address 511 stays (63 + 1), but a word at 504 goes (63 +
        // 2).
        while (keep < list.size() && list[keep].address / 8 + width <= bytes) {
            ++keep;
        }
        dropped += static_cast<uint32_t>(list.size() - keep);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(keep), list.end());
    }
    reportSize_ = std::min(reportSize_, bytes);
    singleWindow_ = true;
    return dropped;
}

template <typename Visit>
void IoTable::forEachPointInWindow(uint32_t offset, uint32_t len, uint32_t mask, Visit visit) {
    for (uint32_t type = 0; type < lists_.size(); ++type) {
        if (!maskSelects(mask, type)) {
            continue;
        }
        const bool word = isWordType(static_cast<int32_t>(type));
        for (IoPoint& p : lists_[type]) {
            const uint32_t byte = p.address / 8;
            // The first test keeps the unsigned subtraction from wrapping; comparing the
            // difference also avoids an overflow in offset + len.
            if (byte < offset || byte - offset >= len) {
                continue;
            }
            const uint32_t rel = byte - offset;
            // A word starting on the window's last byte is handled in the next window.
            if (!word || rel + 1 < len) {
                visit(type, word, p, rel);
            }
        }
    }
}

// Levels are stored raw, so polarity applies only when a value is read. Changed points get their
// change flag, but outputsChanged_ is not touched.
int32_t IoTable::applyReport(const uint8_t* data, uint32_t offset, uint32_t len, uint32_t mask) {
    forEachPointInWindow(offset, len, mask, [data](uint32_t, bool word, IoPoint& p, uint32_t rel) {
        if (word) {
            p.setRaw(boost::endian::load_little_u16(data + rel));
        } else {
            // Lowest bit first: in a window at offset 0, address 10 is bit 2 of data[1].
            p.setRaw((data[rel] >> (p.address % 8)) & 1u);
        }
    });
    return NoError;
}

int32_t IoTable::fillReport(uint8_t* data, uint32_t offset, uint32_t len, uint32_t mask) {
    return fillReport(data, offset, len, mask, boost::posix_time::microsec_clock::universal_time());
}

// The next window is taken to start at offset + len - kWindowOverlap, so callers must step by that
// amount.
int32_t IoTable::fillReport(uint8_t* data, uint32_t offset, uint32_t len, uint32_t mask,
                            const boost::posix_time::ptime& now) {
    // The last bytes of a window open the next one. A one-shot request there must go out
    // in both windows: falling back after the first would cancel it in the second.
    const bool nextWindowExists =
        !singleWindow_ && len > kWindowOverlap && offset + len - kWindowOverlap < reportSize_;
    forEachPointInWindow(
        offset, len, mask, [&](uint32_t type, bool word, IoPoint& p, uint32_t rel) {
            // This may flip the phase of a flashing point. After a flip nextToggle is not before
            // now, so a point in the overlap gives the same level in both windows if both are
            // filled with the same now.
            const uint32_t level = p.outputLevel(now);
            if (word) {
                boost::endian::store_little_u16(data + rel, static_cast<uint16_t>(level));
                return;
            }
            const uint8_t bit = static_cast<uint8_t>(1u << (p.address % 8));
            if (level != 0) {
                data[rel] |= bit;
            } else {
                data[rel] &= static_cast<uint8_t>(~bit);
            }
            // With len 64 and a 100-byte report, a one-shot point at byte 62 of the first window
            // keeps its request, then falls back in the window starting at 62.
            const bool sentAgain = nextWindowExists && rel + kWindowOverlap >= len;
            if (isOneShotType(static_cast<int32_t>(type)) && !sentAgain) {
                // Falling back sets the point's change flag if its level was 0, but does not raise
                // outputsChanged_.
                p.setRaw(1);  // the request goes out once
            }
        });
    return NoError;
}

// Logical 0 means raw equals normal, so a bit point with normal 1 goes to level 1. outputsChanged_
// is left alone.
int32_t IoTable::clearValues(uint32_t mask) {
    for (uint32_t type = 0; type < lists_.size(); ++type) {
        if (!maskSelects(mask, type)) {
            continue;
        }
        for (IoPoint& p : lists_[type]) {
            p.setLogical(0);
        }
    }
    return NoError;
}

}  // namespace korvel
