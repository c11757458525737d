// When the host last changed each writable point of the board: the moment the gadget read
// the output report that moved it. A control command waits on it (gadget/control.h), so a
// benchmark in the same machine can time a write to the board against the steady clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "boardsim/board_model.h"

namespace korvel::gadget {

class OutputLog final {
  public:
    struct Change {
        uint16_t level = 0;
        boardsim::Clock::time_point when;  // epoch: the level the board started with
    };

    explicit OutputLog(const boardsim::BoardModel& board);

    // After the board has taken an output report read at `when`.
    void note(const boardsim::BoardModel& board, boardsim::Clock::time_point when) EXCLUDES(mutex_);
    // The point's latest change once it is later than `after`; none when the point is not
    // writable or nothing came before `deadline`.
    std::optional<Change> waitChange(uint8_t type, size_t index, boardsim::Clock::time_point after,
                                     boardsim::Clock::time_point deadline) EXCLUDES(mutex_);

  private:
    using Key = std::pair<uint8_t, size_t>;
    static std::map<Key, uint16_t> levels(const boardsim::BoardModel& board);

    Mutex mutex_;
    CondVar changed_;
    std::map<Key, Change> points_ GUARDED_BY(mutex_);
};

}  // namespace korvel::gadget
