// The waits korvel-sim.so's detection timer starts, told through its test seam, for the
// tests that load it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sim_plugin_support.h"

namespace korvel::host::testing {

class DetectionWaits {
  public:
    static void record(int32_t seconds) {
        {
            std::lock_guard<std::mutex> lock(mutex());
            waits().push_back(seconds);
        }
        changed().notify_all();
    }
    // Installs the seam: one detection second lasts `milliseconds`; call before Load.
    static bool install(int32_t milliseconds) {
        return setDetectionTiming(milliseconds, &DetectionWaits::record);
    }
    static void uninstall() { setDetectionTiming(1000, nullptr); }
    // Waits until the waits since index `from` satisfy `done`; returns them.
    template <typename Done>
    static std::vector<int32_t> waitUntil(size_t from, Done done) {
        std::unique_lock<std::mutex> lock(mutex());
        const auto since = [from] {
            return std::vector<int32_t>(
                waits().begin() + static_cast<long>(std::min(from, waits().size())), waits().end());
        };
        changed().wait_for(lock, std::chrono::seconds(120), [&] { return done(since()); });
        return since();
    }
    // Waits until `more` further waits have started, each one after a pass; false if
    // they do not come within the generous wait.
    static bool waitForMore(size_t more) {
        const auto enough = [more](const std::vector<int32_t>& w) { return w.size() >= more; };
        return enough(waitUntil(count(), enough));
    }
    static size_t count() {
        std::lock_guard<std::mutex> lock(mutex());
        return waits().size();
    }

  private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& changed() {
        static std::condition_variable c;
        return c;
    }
    static std::vector<int32_t>& waits() {
        static std::vector<int32_t> w;
        return w;
    }
};

}  // namespace korvel::host::testing
