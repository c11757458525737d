#include "host/read_gate.h"

#include <chrono>

#include "host/host_service.h"
#include "host/plugin_state.h"

namespace korvel {
namespace {

constexpr std::chrono::seconds kHeartbeatPeriod{1};

// Counts a Read in progress; on the way out clears the flag and wakes endReads. Outside
// Load..Unload the Read is not let in: nothing would ever release it.
class ReadRegistration {
  public:
    ReadRegistration() {
        MutexLock lock(g_plugin.releaseMutex);
        entered_ = g_plugin.readsAccepted;
        if (entered_) {
            ++g_plugin.activeReads;
        }
    }
    ~ReadRegistration() {
        if (!entered_) {
            return;
        }
        {
            MutexLock lock(g_plugin.releaseMutex);
            g_plugin.releaseFlag = false;
            --g_plugin.activeReads;
        }
        g_plugin.releaseWake.notifyAll();
    }
    bool entered() const { return entered_; }
    ReadRegistration(const ReadRegistration&) = delete;
    ReadRegistration& operator=(const ReadRegistration&) = delete;

  private:
    bool entered_ = false;
};

// Sleeps one heartbeat period; true when released meanwhile (or already on entry).
bool waitForRelease() {
    const auto deadline = std::chrono::steady_clock::now() + kHeartbeatPeriod;
    MutexLock lock(g_plugin.releaseMutex);
    while (!g_plugin.releaseFlag.load()) {
        if (!g_plugin.releaseWake.waitUntil(lock, deadline) &&
            std::chrono::steady_clock::now() >= deadline) {
            return g_plugin.releaseFlag.load();
        }
    }
    return true;
}

}  // namespace

void sendHeartbeatsUntilReleased() {
    ReadRegistration registration;
    if (!registration.entered()) {
        return;
    }
    while (!g_plugin.releaseFlag.load()) {
        if (waitForRelease()) {
            break;
        }
        sendHeartbeat();
    }
}

void releaseRead() {
    {
        MutexLock lock(g_plugin.releaseMutex);
        g_plugin.releaseFlag = true;
    }
    g_plugin.releaseWake.notifyAll();
}

void acceptReads() {
    MutexLock lock(g_plugin.releaseMutex);
    g_plugin.readsAccepted = true;
    // A Read still in progress was released for the earlier Load; leave it its flag.
    if (g_plugin.activeReads == 0) {
        g_plugin.releaseFlag = false;
    }
}

void endReads() {
    MutexLock lock(g_plugin.releaseMutex);
    g_plugin.readsAccepted = false;
    if (g_plugin.activeReads == 0) {
        return;
    }
    g_plugin.releaseFlag = true;
    g_plugin.releaseWake.notifyAll();
    while (g_plugin.activeReads != 0) {
        g_plugin.releaseWake.wait(lock);
    }
}

}  // namespace korvel
