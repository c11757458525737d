// The plug-in's lifecycle as the host drives it: Load, Open, Close, Unload. The exported
// functions write their records and call these; any exception is theirs to catch.
#pragma once

#include <functional>

#include "host/host_records.h"

namespace korvel {

// Stores the callback, creates the event loop and arms the detection timer.
void loadPlugin(HostServiceCallback callback);

// Announces the module, finds and opens the boards, applies and rewrites korvel.xml,
// starts the boards and sends the first status report.
void openPlugin();

// In this order: every handler is told to stop (a running one finishes first), the event
// loop is stopped and left, the watchdogs get 0, the timers are cancelled, the boards'
// event callbacks cleared, and Read released. No event reaches the host afterwards.
void closePlugin();
// Runs inside the next Close, once, when the closing flags are set and before the loop
// stops (tests: work that meets Close in that instant). Set it while no Close runs.
void setCloseHook(std::function<void()> hook);

// Destroys the boards (closing their devices), the detection timer and the event loop,
// and ends the USB layer. A host that unloads while a Read or an event loop run is still
// in progress gets them released and waited for first; only their return through the
// last few instructions cannot be waited for.
void unloadPlugin();

}  // namespace korvel
