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

// Releases the detection timer, destroys the event loop and ends the USB layer. A host that unloads while a
// Read or an event loop run is still in progress gets them released and waited for
// first; only their return through the last few instructions cannot be waited for.
void unloadPlugin();

}  // namespace korvel
