// Board discovery and the board registry: every board the plug-in knows, under the number
// by which the host knows it (INI index + 1 for an attached board, the configuration
// element's "Number" for a placeholder).
//
// All of it runs under the registry lock (RegistryLock); boards that leave the registry
// are handed back to the caller, to be destroyed once the lock is released: destroying
// a board waits for its event callback, which may be inside the host, which may be
// inside Write, which waits for the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "board/trigger_board.h"
#include "host/plugin_state.h"

namespace korvel {

using RetiredBoards = std::vector<std::unique_ptr<CTriggerBoard>>;

// A new board object on the plug-in's loop, sending its documents to the host.
std::unique_ptr<CTriggerBoard> makeAttachedBoard();
std::unique_ptr<CTriggerBoard> makePlaceholderBoard(const TiXmlElement& config);

// One pass over the attached boards: opens new ones and registered ones that have
// stopped. A board opened under a number takes the entry of a placeholder, or of a
// board that has gone (not running, and not attached or not open), with its settings;
// under a number still in use it is refused and closed. True when it opened or tried to
// open a board. `outcome`, when given, tells what the pass leaves for the next.
bool discoverBoards(RetiredBoards& retired, PassOutcome* outcome = nullptr)
    REQUIRES(g_plugin.registryMutex);

// Starts the API thread of every board that works and is not running.
void startStoppedBoards() REQUIRES(g_plugin.registryMutex);

// Posts the first arm of every registered board's timer to the loop (on the loop a timer
// that runs already, or a placeholder's, stays as it is).
void startBoardTimers() REQUIRES(g_plugin.registryMutex);

// The board registered under the number, or null.
CTriggerBoard* findBoard(int32_t number) REQUIRES(g_plugin.registryMutex);

// Its own handler, after a pass has been saved and sent: starts the stopped boards,
// sends a status report and posts the timers' first arms. Two handlers, so that the
// configuration document reaches the host before the first events of the boards.
void startBoards();

// The detection timer's pass, on the event loop: discovery, and when it did something,
// the configuration saved, the boards started and a status report. Nothing after Close
// (the outcome's `ran` is then false).
PassOutcome runDiscoveryPass();

}  // namespace korvel
