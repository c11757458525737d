// The lock of the board registry and the disk port map, held across one whole handler.
// Requests to the host made meanwhile on this thread are sent once it is released.
#pragma once

#include <atomic>
#include <optional>

#include "base/thread_annotations.h"
#include "host/host_service.h"
#include "host/plugin_state.h"

namespace korvel {

// Holders of the registry lock that have released it and are still sending what they
// held back for the host. Counted from before the release, so that a thread that takes
// the lock next knows whether requests of an earlier holder may still be on their way.
inline std::atomic<int> g_registryDeliveries{0};

// Sends the held-back requests of a registry holder after it releases the lock.
class RegistryRelease final {
  public:
    explicit RegistryRelease(std::optional<HostOutbox>& outbox) : outbox_(outbox) {}
    void operator()() RELEASE(g_plugin.registryMutex) NO_THREAD_SAFETY_ANALYSIS {
        g_registryDeliveries.fetch_add(1);
        g_plugin.registryMutex.unlock();
        outbox_.reset();
        g_registryDeliveries.fetch_sub(1);
    }

  private:
    std::optional<HostOutbox>& outbox_;
};

class SCOPED_CAPABILITY RegistryLock final {
  public:
    RegistryLock() ACQUIRE(g_plugin.registryMutex) : outbox_(std::in_place) {
        g_plugin.registryMutex.lock();
    }
    // Unlocks first, then the outbox sends what the handler had for the host.
    ~RegistryLock() RELEASE() { RegistryRelease{outbox_}(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    std::optional<HostOutbox> outbox_;  // made before the lock is taken, ended after release
};

}  // namespace korvel
