// The plug-in's global state: one instance per loaded library, constructed empty when the
// library is loaded and destroyed when it is unloaded.
//
// Locks, and what each guards:
// - registryMutex: the board registry and `closing`. Held across each whole
//   handler that uses them (a discovery pass with its save, start and report; a
//   configuration load with its save; a host command's orders), through RegistryLock,
//   which holds back every request to the host until the lock is released: a host may
//   call Write from inside its callback. Only the loop and Open, Close and Unload take
//   it: a pass holding it may wait for a board's API thread, whose callback may be inside
//   the host, inside Write.
// - diskMutex: the disk port map, which Write and IOCTL code 2 use on the host's thread.
//   May be taken while registryMutex is held; nothing is waited for while it is held.
// - the detection timer's own lock (DetectionTimer, detection_timer.h): may be taken while
//   registryMutex is held, never the other way round.
// - releaseMutex (the Read gate, read_gate.cpp): pairs with releaseWake for the release
//   flag and counts the Read calls in progress, so that Unload can wait for them; also
//   whether a Read is accepted.
// - loopRunMutex: pairs with loopRunDone; counts the runs of the event loop in progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "board/action_table.h"
#include "board/trigger_board.h"
#include "host/detection_timer.h"
#include "host/host_records.h"

namespace korvel {

using BoardRegistry = std::map<int32_t, std::unique_ptr<CTriggerBoard>>;

struct PluginState {
    // Null until Load; read on every thread that logs.
    std::atomic<HostServiceCallback> callback{nullptr};

    // Created by Load, destroyed by Unload, both on host threads while no other call runs;
    // other threads only post to it and run it.
    std::unique_ptr<boost::asio::io_context> loop;

    // The holds of the host's actions on all boards' outputs; emptied at every Load.
    ActionTable actions;

    Mutex registryMutex;
    BoardRegistry boards GUARDED_BY(registryMutex);  // board number -> board
    // Set by Close: every handler that takes the registry returns at once. Read only under
    // the registry lock, so a handler that saw it clear finishes before Close goes on.
    bool closing GUARDED_BY(registryMutex) = false;
    // The same flag, set beside it, for those who read it without the registry lock: the
    // board event handler, and Write and IOCTL code 2 before they post.
    std::atomic<bool> closingAtomic{false};

    Mutex diskMutex ACQUIRED_AFTER(registryMutex);
    std::map<std::string, int32_t> diskPorts GUARDED_BY(diskMutex);  // disk -> RAID port

    // The detection timer with its period and the arrival timer, under a lock of its own.
    DetectionTimer detection;

    std::atomic<bool> releaseFlag{false};
    Mutex releaseMutex;
    CondVar releaseWake;
    int activeReads GUARDED_BY(releaseMutex) = 0;
    // From Load to Unload: no one would release a Read outside that window.
    bool readsAccepted GUARDED_BY(releaseMutex) = false;

    Mutex loopRunMutex;
    CondVar loopRunDone;
    int activeRuns GUARDED_BY(loopRunMutex) = 0;
};

// The one instance, and its one name: lock annotations refer to its mutexes through it.
extern PluginState g_plugin;

}  // namespace korvel
