// IoTable: the plug-in's image of every IO point of one board, one list per IO type, and
// the packing of those points into the bit-packed state report. No locking: the owning
// UsbDioDevice holds its API mutex around every call. The report walks allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/io_point.h"
#include "device/io_type.h"

namespace korvel {

// Masks of applyReport / fillReport / clearValues.
constexpr uint32_t kMaskReadOnly = 1;
constexpr uint32_t kMaskWritable = 2;
constexpr uint32_t kMaskAll = 3;

// Neighbouring windows of the state report share this many bytes, so that every word
// lies whole in some window.
constexpr uint32_t kWindowOverlap = 2;

class IoTable final {
  public:
    static constexpr int32_t kDefaultPollPeriodMs = 900;
    static constexpr int32_t kMinPollPeriodMs = 50;

    IoTable();

    void reset();
    uint32_t count(uint32_t type) const;
    uint32_t totalCount() const;
    int32_t append(uint32_t type, const IoPoint& point);
    int32_t resize(uint32_t type, uint32_t n);
    int32_t clearType(uint32_t type);

    int32_t getValue(uint32_t type, uint32_t index) const;
    int32_t getNormalState(uint32_t type, uint32_t index) const;
    bool isRelay(uint32_t type, uint32_t index) const;
    int32_t takeChanged(uint32_t type, uint32_t index);
    int32_t setValue(uint32_t type, uint32_t index, uint32_t value);
    int32_t configurePoint(uint32_t type, uint32_t index, uint8_t normalState, int32_t onTime,
                           int32_t offTime);
    int32_t computePollPeriod() const;
    // The period to poll at now: computePollPeriod counting only the points that flash at
    // this moment (logical value not 0), so flashing times alone cost no polls.
    int32_t activePollPeriod() const;

    int32_t build(const uint8_t* codes, size_t n);
    // For a board that exchanges only the first window of its report: drops every point
    // that does not lie whole in its first `bytes` bytes (a tail of each list, since
    // addresses grow along a list) and returns how many went. No next window follows
    // the first one after this, until the next build.
    uint32_t fitOneWindow(uint32_t bytes);
    int32_t applyReport(const uint8_t* data, uint32_t offset, uint32_t len, uint32_t mask);
    // Writes the points of [offset, offset + len) into a zeroed window. It leaves the
    // outputs-changed flag alone: the device clears it once per exchange, under its mutex,
    // before the first window, so a setValue between two windows still gets its exchange.
    // The overload with `now` serves tests and one clock reading for a whole exchange.
    // A one-shot point falls back once written, except in the bytes the next window of
    // the report carries again: there it falls back in that window.
    int32_t fillReport(uint8_t* data, uint32_t offset, uint32_t len, uint32_t mask);
    int32_t fillReport(uint8_t* data, uint32_t offset, uint32_t len, uint32_t mask,
                       const boost::posix_time::ptime& now);
    int32_t clearValues(uint32_t mask);

    // Direct access for the owning device and tests.
    const IoPoint& point(uint32_t type, uint32_t index) const { return lists_[type][index]; }
    int32_t pollPeriod() const { return pollPeriod_; }
    bool outputsChanged() const { return outputsChanged_ != 0; }
    void setOutputsChanged(bool changed) { outputsChanged_ = changed ? 1 : 0; }
    uint32_t boardFlags() const { return boardFlags_; }
    void setBoardFlags(uint32_t flags) { boardFlags_ = flags; }
    uint32_t reportSize() const { return reportSize_; }

  private:
    bool inRange(uint32_t type, uint32_t index) const;
    // Calls visit(type, isWord, point, byte in window) for every point of a selected type
    // that the window holds whole.
    template <typename Visit>
    void forEachPointInWindow(uint32_t offset, uint32_t len, uint32_t mask, Visit visit);

    std::vector<std::vector<IoPoint>> lists_;
    int32_t pollPeriod_ = kDefaultPollPeriodMs;
    uint8_t outputsChanged_ = 0;
    uint32_t boardFlags_ = 0;
    uint32_t reportSize_ = 0;
    bool singleWindow_ = false;  // fitOneWindow: the first window is the only one
};

}  // namespace korvel
