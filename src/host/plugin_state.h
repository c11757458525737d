// The plug-in's global state: one instance per loaded library, constructed empty when the
// library is loaded and destroyed when it is unloaded.
//
// Locks, and what each guards (never two of them nested):
// - registryMutex: the disk port map (and the board registry once boards are kept). Held
//   across each whole operation that uses them, so no two of those run at once.
// - timerMutex: the detection timer, its period and detectionClosed. The timer is used by
//   Load, Close and Unload on host threads and by its handler on the event loop thread.
// - releaseMutex: pairs with releaseWake for the release flag and counts the Read calls
//   in progress, so that Unload can wait for them.
// - loopRunMutex: pairs with loopRunDone; counts the runs of the event loop in progress.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/host_records.h"

namespace korvel {

struct PluginState {
    // Null until Load; read on every thread that logs.
    std::atomic<HostServiceCallback> callback{nullptr};

    // Created by Load, destroyed by Unload, both on host threads while no other call runs;
    // other threads only post to it and run it.
    std::unique_ptr<boost::asio::io_context> loop;

    std::mutex timerMutex;
    std::shared_ptr<boost::asio::steady_timer> detectionTimer;
    int32_t detectionPeriod = 300;  // seconds
    bool detectionClosed = false;   // set by Close: nothing arms the timer again

    std::mutex registryMutex;
    std::map<std::string, int32_t> diskPorts;  // disk name -> RAID port

    std::atomic<bool> releaseFlag{false};
    std::mutex releaseMutex;
    std::condition_variable releaseWake;
    int activeReads = 0;

    std::mutex loopRunMutex;
    std::condition_variable loopRunDone;
    int activeRuns = 0;
};

PluginState& pluginState();

}  // namespace korvel
