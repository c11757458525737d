#include "host/detection_timer.h"

#include <boost/asio/error.hpp>

#include "host/board_registry.h"
#include "host/host_service.h"
#include "host/plugin_state.h"

namespace korvel {
namespace {

constexpr int32_t kDetectionPeriod = 300;

void waitFor(PluginState& state, int64_t seconds) REQUIRES(g_plugin.timerMutex) {
    state.detectionTimer->expires_at(saturatingExpiry(std::chrono::steady_clock::now(), seconds));
    state.detectionTimer->async_wait(
        [](const boost::system::error_code& error) { onDetectionTimer(error); });
}

}  // namespace

std::chrono::steady_clock::time_point saturatingExpiry(std::chrono::steady_clock::time_point now,
                                                       int64_t seconds) {
    using Clock = std::chrono::steady_clock;
    const auto headroom = Clock::time_point::max() - now;
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(headroom).count();
    if (seconds >= limit) {
        return Clock::time_point::max();
    }
    return now + std::chrono::seconds(seconds);
}

void startDetectionTimer() {
    PluginState& state = pluginState();
    MutexLock lock(state.timerMutex);
    state.detectionPeriod = kDetectionPeriod;
    state.detectionClosed = false;
    state.detectionTimer = std::make_shared<boost::asio::steady_timer>(*state.loop);
    waitFor(state, kDetectionPeriod);
}

void armDetectionTimer(bool quick) {
    PluginState& state = pluginState();
    MutexLock lock(state.timerMutex);
    if (state.detectionClosed || state.detectionTimer == nullptr) {
        return;
    }
    if (quick) {
        state.detectionPeriod = 1;
    }
    waitFor(state, state.detectionPeriod);
    // A period below 300 doubles even past 300 (256 gives 512 once).
    state.detectionPeriod =
        state.detectionPeriod >= kDetectionPeriod ? kDetectionPeriod : state.detectionPeriod * 2;
}

void resetDetectionPeriod() {
    PluginState& state = pluginState();
    MutexLock lock(state.timerMutex);
    state.detectionPeriod = kDetectionPeriod;
}

void onDetectionTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        logMessage(75, "Usbdio board detection timer has failed. %s", error.message().c_str());
        return;
    }
    runDiscoveryPass();
    armDetectionTimer(false);
}

void closeDetectionTimer() {
    PluginState& state = pluginState();
    MutexLock lock(state.timerMutex);
    state.detectionClosed = true;
    if (state.detectionTimer != nullptr) {
        state.detectionTimer->cancel();
    }
}

void releaseDetectionTimer() {
    PluginState& state = pluginState();
    MutexLock lock(state.timerMutex);
    state.detectionTimer.reset();
}

}  // namespace korvel
