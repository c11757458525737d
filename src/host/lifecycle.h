// The plug-in's lifecycle as the host drives it: Load, Open, Close, Unload. The exported
// functions write their records and call these; any exception is theirs to catch.
#pragma once

#include "host/host_records.h"

namespace korvel {

// Stores the callback, creates the event loop and arms the detection timer.
void loadPlugin(HostServiceCallback callback);

void openPlugin();

// Releases Read, cancels the detection timer and stops the event loop.
void closePlugin();

// Releases the detection timer and destroys the event loop; waits for calls that still
// run inside the plug-in (a Read, an event loop run) to return first.
void unloadPlugin();

}  // namespace korvel
