// The lock of the board registry and the disk port map, held across one whole handler.
// Requests to the host made meanwhile on this thread are sent once it is released.
#pragma once

#include "base/thread_annotations.h"
#include "host/host_service.h"
#include "host/plugin_state.h"

namespace korvel {

class SCOPED_CAPABILITY RegistryLock final {
  public:
    RegistryLock() ACQUIRE(g_plugin.registryMutex) { g_plugin.registryMutex.lock(); }
    // Unlocks first, then the outbox sends what the handler had for the host.
    ~RegistryLock() RELEASE() { g_plugin.registryMutex.unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    HostOutbox outbox_;  // constructed before the lock is taken, destroyed after release
};

}  // namespace korvel
