#include "board/action_table.h"

namespace korvel {
namespace {

// Scans all holds, because the key sorts by action first and cannot be searched by output alone.
bool holdsOutput(const ActionTable::DeviceHolds& holds, int32_t index) {
    for (const auto& entry : holds) {
        if (entry.second.index == index) {
            return true;
        }
    }
    return false;
}

bool hasRelease(const OutputHold& hold) {
    return hold.seconds != 0 || hold.milliseconds != 0;
}

// A release time of (0, 0) never comes; milliseconds compare as unsigned numbers.
bool releaseDue(const OutputHold& hold, int32_t seconds, int32_t milliseconds) {
    if (!hasRelease(hold)) {
        return false;
    }
    if (hold.seconds != seconds) {
        return hold.seconds < seconds;
    }
    // A hold released at (100, 500) is not due at (100, 499), but is at (100, 500) and at (101,
    // 0). Milliseconds of -1 compare as 4294967295, so such a hold waits for the next second.
    return static_cast<uint32_t>(milliseconds) >= static_cast<uint32_t>(hold.milliseconds);
}

int64_t releaseMoment(const OutputHold& hold) {
    const int64_t seconds = hold.seconds;
    const bool inSecond = hold.milliseconds >= 0 && hold.milliseconds <= 999;
    // Must agree with releaseDue: (100, 250) gives 100250, while (100, 1500) cannot come due
    // within second 100 and gives 101000. Seconds are widened first so the product does not
    // overflow 32 bits.
    return inSecond ? seconds * 1000 + hold.milliseconds : (seconds + 1) * 1000;
}

}  // namespace

bool ActionTable::applyAction(const TriggerEvent& event) {
    MutexLock lock(mutex_);
    DeviceHolds& holds = devices_[event.device];
    const bool wasFree = !holdsOutput(holds, event.index);
    const HoldKey key(event.action, event.index);
    if (event.alarm) {
        holds[key] = OutputHold{0, 0, event.index};
        named_[event.device].insert(event.index);
    } else {
        const auto found = holds.find(key);
        if (found != holds.end()) {
            found->second.seconds = event.time;
            found->second.milliseconds = event.milliseconds;
        }
    }
    return wasFree && holdsOutput(holds, event.index);
}

std::vector<TriggerEvent> ActionTable::takeReleasedOutputs(int32_t device, uint32_t count,
                                                           int32_t seconds, int32_t milliseconds) {
    std::vector<TriggerEvent> released;
    MutexLock lock(mutex_);
    const auto entry = devices_.find(device);
    if (entry == devices_.end()) {
        return released;
    }
    DeviceHolds& holds = entry->second;
    // Remembers which outputs were held before anything is erased. Holds with an index outside 0
    // to count-1 still expire below, but are not reported.
    std::vector<bool> heldBefore(count, false);
    for (const auto& hold : holds) {
        const int32_t index = hold.second.index;
        if (index >= 0 && static_cast<uint32_t>(index) < count) {
            heldBefore[static_cast<size_t>(index)] = true;
        }
    }
    for (auto it = holds.begin(); it != holds.end();) {
        it = releaseDue(it->second, seconds, milliseconds) ? holds.erase(it) : std::next(it);
    }
    for (uint32_t i = 0; i < count; ++i) {
        // If two actions hold output 3 and one expires, the other keeps it on and no report is
        // made.
        if (heldBefore[i] && !holdsOutput(holds, static_cast<int32_t>(i))) {
            TriggerEvent off;
            off.isInput = 0;
            off.device = device;
            off.index = static_cast<int32_t>(i);
            off.time = seconds;
            off.milliseconds = milliseconds;
            off.alarm = 0;
            off.action = -1;
            released.push_back(off);
        }
    }
    return released;
}

bool ActionTable::isHeld(int32_t device, int32_t index) const {
    MutexLock lock(mutex_);
    const auto entry = devices_.find(device);
    return entry != devices_.end() && holdsOutput(entry->second, index);
}

bool ActionTable::isHeldAt(int32_t device, int32_t index, int32_t seconds,
                           int32_t milliseconds) const {
    MutexLock lock(mutex_);
    const auto entry = devices_.find(device);
    if (entry == devices_.end()) {
        return false;
    }
    for (const auto& hold : entry->second) {
        // Expired holds may still be in the map, so each is tested against the given time instead
        // of being removed.
        if (hold.second.index == index && !releaseDue(hold.second, seconds, milliseconds)) {
            return true;
        }
    }
    return false;
}

std::optional<int64_t> ActionTable::nextRelease(int32_t device) const {
    MutexLock lock(mutex_);
    std::optional<int64_t> next;
    const auto entry = devices_.find(device);
    if (entry == devices_.end()) {
        return next;
    }
    for (const auto& hold : entry->second) {
        if (hasRelease(hold.second)) {
            const int64_t moment = releaseMoment(hold.second);
            if (!next || moment < *next) {
                next = moment;
            }
        }
    }
    return next;
}

uint32_t ActionTable::outputLimit(int32_t device) const {
    MutexLock lock(mutex_);
    uint32_t limit = 0;
    const auto entry = devices_.find(device);
    if (entry == devices_.end()) {
        return limit;
    }
    for (const auto& hold : entry->second) {
        const int32_t index = hold.second.index;
        // Holds on outputs 0 and 4 give 5. Negative indexes do not count, and the unsigned sum has
        // room even for the highest int32_t index.
        if (index >= 0 && static_cast<uint32_t>(index) >= limit) {
            limit = static_cast<uint32_t>(index) + 1;
        }
    }
    return limit;
}

void ActionTable::clear() {
    MutexLock lock(mutex_);
    devices_.clear();
    named_.clear();
}

bool ActionTable::wasNamed(int32_t device, int32_t index) const {
    MutexLock lock(mutex_);
    const auto entry = named_.find(device);
    return entry != named_.end() && entry->second.count(index) != 0;
}

ActionTable::DeviceHolds ActionTable::holds(int32_t device) const {
    MutexLock lock(mutex_);
    const auto entry = devices_.find(device);
    // Returns a copy, so the caller can read it after the lock is gone.
    return entry == devices_.end() ? DeviceHolds() : entry->second;
}

}  // namespace korvel
