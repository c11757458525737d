// The holds of the host's actions on the boards' outputs: one table for the whole
// plug-in. An output is switched on when its first hold arrives and off once every hold
// on it has expired.
//
// Holds are filed per board by (action, output): one action may hold several outputs of
// a board (a siren and a light), and each of them is released on its own.
//
// The table has its own lock, so any thread may use it; in the plug-in the event loop
// thread applies orders and releases, and others may only ask whether an output is held.
#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "board/host_command.h"

namespace korvel {

// The hold of one action on one output of one board.
struct OutputHold {
    // Release time; both 0: no release time yet, the hold never expires.
    int32_t seconds = 0;
    int32_t milliseconds = 0;
    int32_t index = 0;  // the output
};

class ActionTable final {
  public:
    // Key of a hold within one board: (action identifier, output index).
    using HoldKey = std::pair<int32_t, int32_t>;
    using DeviceHolds = std::map<HoldKey, OutputHold>;

    ActionTable() = default;
    ActionTable(const ActionTable&) = delete;
    ActionTable& operator=(const ActionTable&) = delete;

    // Records an order: with alarm, the hold (action, index) of the device gets no release
    // time; without, that hold, if any, gets the order's time as release time. True when
    // the output had no hold before and has one now.
    bool applyAction(const TriggerEvent& event) EXCLUDES(mutex_);

    // Removes the holds of the device whose release time has come by (seconds,
    // milliseconds) and returns one "off" report (alarm 0, action -1, this time) per
    // output 0 .. count-1 that has just lost its last hold, in ascending order.
    std::vector<TriggerEvent> takeReleasedOutputs(int32_t device, uint32_t count, int32_t seconds,
                                                  int32_t milliseconds) EXCLUDES(mutex_);

    // True while some hold of the device names the output.
    bool isHeld(int32_t device, int32_t index) const EXCLUDES(mutex_);
    // The same, counting only holds whose release time has not come by (seconds,
    // milliseconds): what a board opened again must show.
    bool isHeldAt(int32_t device, int32_t index, int32_t seconds, int32_t milliseconds) const
        EXCLUDES(mutex_);

    // True once some hold of the device has named the output since the table was last
    // cleared, whether or not it still does.
    bool wasNamed(int32_t device, int32_t index) const EXCLUDES(mutex_);

    // The earliest moment at which some hold of the device is due for release, in
    // milliseconds since 1970 (a hold's release milliseconds outside 0..999 make it due
    // only in the next second); none while no hold has a release time.
    std::optional<int64_t> nextRelease(int32_t device) const EXCLUDES(mutex_);
    // One more than the highest output index the device's holds name; 0 without holds.
    uint32_t outputLimit(int32_t device) const EXCLUDES(mutex_);

    // Forgets every hold of every device, and which outputs holds have named.
    void clear() EXCLUDES(mutex_);

    // The holds of one device (empty when it never had an order).
    DeviceHolds holds(int32_t device) const EXCLUDES(mutex_);

    // Orders and release steps change outputs and their holds together, so they must run
    // one at a time; orders need not all run on one thread. A board's release step runs
    // inside the guard given here (set before any board timer runs), directly without one.
    using StepGuard = std::function<void(const std::function<void()>& step)>;
    void setStepGuard(StepGuard guard) { guard_ = std::move(guard); }
    void runStep(const std::function<void()>& step) const {
        if (guard_) {
            guard_(step);
        } else {
            step();
        }
    }

  private:
    mutable Mutex mutex_;
    // Device number -> its holds. A device's entry, once made, is never removed.
    std::map<int32_t, DeviceHolds> devices_ GUARDED_BY(mutex_);
    // Device number -> the outputs its holds have ever named.
    std::map<int32_t, std::set<int32_t>> named_ GUARDED_BY(mutex_);
    StepGuard guard_;  // written once, before the boards' timers run
};

// The table operations under their usual names.
inline bool applyAction(ActionTable& table, const TriggerEvent& event) {
    return table.applyAction(event);
}
inline std::vector<TriggerEvent> takeReleasedOutputs(ActionTable& table, int32_t device,
                                                     uint32_t count, int32_t seconds,
                                                     int32_t milliseconds) {
    return table.takeReleasedOutputs(device, count, seconds, milliseconds);
}

}  // namespace korvel
