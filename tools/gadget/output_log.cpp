/*
 * Finds out which writable points an output report moved by comparing a fresh snapshot of the
 * board with the levels remembered from the last one. note stamps the changed points and wakes the
 * waiters; waitChange sleeps until its own point carries a late enough stamp.
 */
#include "gadget/output_log.h"

#include "boardsim/point_image.h"

namespace korvel::gadget {

std::map<OutputLog::Key, uint16_t> OutputLog::levels(const boardsim::BoardModel& board) {
    std::map<Key, uint16_t> out;
    for (uint8_t type = 0; type < boardsim::PointImage::kLists; ++type) {
        if (!boardsim::PointImage::isWritableList(type)) {
            continue;
        }
        for (size_t i = 0; i < board.pointCount(type); ++i) {
            // A point without a value counts as level 0, so going from no value to 0 is no change.
            out[{type, i}] = board.point(type, i).value_or(0);
        }
    }
    return out;
}

OutputLog::OutputLog(const boardsim::BoardModel& board) {
    MutexLock lock(mutex_);
    for (const auto& [key, level] : levels(board)) {
        points_[key] = {level, {}};
    }
}

void OutputLog::note(const boardsim::BoardModel& board, boardsim::Clock::time_point when) {
    // Read before locking: the board's own mutex is never taken under this one.
    const std::map<Key, uint16_t> now = levels(board);
    MutexLock lock(mutex_);
    bool any = false;
    for (const auto& [key, level] : now) {
        Change& c = points_[key];
        // A report that repeats the current level leaves the old time in place and wakes nobody.
        if (c.level != level) {
            c = {level, when};
            any = true;
        }
    }
    if (any) {
        changed_.notifyAll();
    }
}

std::optional<OutputLog::Change> OutputLog::waitChange(uint8_t type, size_t index,
                                                       boardsim::Clock::time_point after,
                                                       boardsim::Clock::time_point deadline) {
    MutexLock lock(mutex_);
    for (;;) {
        // Looked up anew on each turn, since the wake-up is shared and may be for another point.
        const auto it = points_.find({type, index});
        if (it == points_.end()) {
            return std::nullopt;
        }
        if (it->second.when > after) {
            return it->second;
        }
        if (!changed_.waitUntil(lock, deadline) && boardsim::Clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

}  // namespace korvel::gadget
