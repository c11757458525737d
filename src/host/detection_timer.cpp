#include "host/detection_timer.h"

#include <array>

#include <boost/asio/error.hpp>

#include "host/board_registry.h"
#include "host/entry_guard.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/plugin_state.h"
#include "link/board_ids.h"
#include "link/hid_access.h"

namespace korvel {
namespace {

constexpr int32_t kDetectionPeriod = 300;
// Gives udev time to set a new node's permissions, and a hub's boards time to arrive.
constexpr std::chrono::milliseconds kArrivalSettle{200};

std::chrono::steady_clock::time_point expiryAfter(int64_t seconds) {
    const auto now = std::chrono::steady_clock::now();
    const int32_t second = detectionTiming().millisecondsPerSecond.load();
    if (second == 1000) {
        return saturatingExpiry(now, seconds);
    }
    return now + std::chrono::milliseconds(seconds * second);
}

void waitFor(int64_t seconds) REQUIRES(g_plugin.timerMutex) {
    if (auto onWait = detectionTiming().onWait.load()) {
        onWait(static_cast<int32_t>(seconds));
    }
    g_plugin.detectionWaiting = true;
    g_plugin.detectionTimer->expires_at(expiryAfter(seconds));
    g_plugin.detectionTimer->async_wait(
        [](const boost::system::error_code& error) { onDetectionTimer(error); });
}

// On a thread of the HID layer, which allows nothing but handing the notice on; nothing
// may unwind into its C frames. A notice lost here is found by the detection timer.
void onBoardArrival() noexcept {
    try {
        postToEventLoop([] { requestArrivalPass(); });
    } catch (...) {
    }
}

}  // namespace

DetectionTiming& detectionTiming() {
    static DetectionTiming timing;
    return timing;
}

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
    MutexLock lock(g_plugin.timerMutex);
    g_plugin.detectionPeriod = kDetectionPeriod;
    g_plugin.detectionClosed = false;
    g_plugin.detectionTimer = std::make_shared<boost::asio::steady_timer>(*g_plugin.loop);
    g_plugin.arrivalTimer = std::make_shared<boost::asio::steady_timer>(*g_plugin.loop);
    waitFor(kDetectionPeriod);
}

void armDetectionTimer(bool quick) {
    MutexLock lock(g_plugin.timerMutex);
    if (g_plugin.detectionClosed || g_plugin.detectionTimer == nullptr) {
        return;
    }
    if (quick) {
        // Brings the next pass forward, never back: boards that keep timing out would
        // otherwise restart the wait for ever. The back-off starts again either way.
        if (g_plugin.detectionWaiting && g_plugin.detectionTimer->expiry() <= expiryAfter(1)) {
            g_plugin.detectionPeriod = 2;
            return;
        }
        g_plugin.detectionPeriod = 1;
    }
    waitFor(g_plugin.detectionPeriod);
    // A period below 300 doubles even past 300 (256 gives 512 once).
    g_plugin.detectionPeriod = g_plugin.detectionPeriod >= kDetectionPeriod
                                   ? kDetectionPeriod
                                   : g_plugin.detectionPeriod * 2;
}

void resetDetectionPeriod() {
    MutexLock lock(g_plugin.timerMutex);
    g_plugin.detectionPeriod = kDetectionPeriod;
    ++g_plugin.boardsOpened;
}

void watchBoardArrivals() {
    std::array<uint16_t, kBoardIds.size()> products{};
    for (size_t i = 0; i < kBoardIds.size(); ++i) {
        products[i] = usbProduct(kBoardIds[i]);
    }
    // A layer without notices has said so in the log; the timer goes on as before.
    usbhid::hid_watch_arrivals(kBoardVendorId, products.data(), products.size(), onBoardArrival);
}

void requestArrivalPass() {
    MutexLock lock(g_plugin.timerMutex);
    if (g_plugin.detectionClosed || g_plugin.arrivalTimer == nullptr) {
        return;
    }
    // Starting again cancels the pending wait: a burst of arrivals gives one pass.
    g_plugin.arrivalTimer->expires_after(kArrivalSettle);
    g_plugin.arrivalTimer->async_wait(
        [](const boost::system::error_code& error) { onArrivalTimer(error); });
}

void onArrivalTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        logMessage(75, "Usbdio board arrival timer has failed. %s", error.message().c_str());
        return;
    }
    uint32_t before = 0;
    {
        MutexLock lock(g_plugin.timerMutex);
        before = g_plugin.boardsOpened;
    }
    guardedEntry("the discovery pass", [] { runDiscoveryPass(); });
    bool opened = false;
    {
        MutexLock lock(g_plugin.timerMutex);
        opened = g_plugin.boardsOpened != before;
    }
    armDetectionTimer(!opened);
}

void onDetectionTimer(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    {
        MutexLock lock(g_plugin.timerMutex);
        g_plugin.detectionWaiting = false;
    }
    if (error) {
        logMessage(75, "Usbdio board detection timer has failed. %s", error.message().c_str());
        return;
    }
    // A pass that throws is logged; the next one must still come.
    guardedEntry("the discovery pass", [] { runDiscoveryPass(); });
    armDetectionTimer(false);
}

void closeDetectionTimer() {
    // Outside the lock: it waits for a notice in progress.
    usbhid::hid_unwatch_arrivals();
    MutexLock lock(g_plugin.timerMutex);
    g_plugin.detectionClosed = true;
    if (g_plugin.detectionTimer != nullptr) {
        g_plugin.detectionTimer->cancel();
    }
    if (g_plugin.arrivalTimer != nullptr) {
        g_plugin.arrivalTimer->cancel();
    }
}

void releaseDetectionTimer() {
    // The notices post to the loop that is about to go.
    usbhid::hid_unwatch_arrivals();
    MutexLock lock(g_plugin.timerMutex);
    g_plugin.detectionTimer.reset();
    g_plugin.arrivalTimer.reset();
}

}  // namespace korvel
