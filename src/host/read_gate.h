// The Read gate: the thread the host lends through Read sends a heartbeat every second
// until it is released (Close, Unload). The release flag, the count of Reads in progress
// and whether a Read is let in live in PluginState under releaseMutex.
#pragma once

namespace korvel {

// Read's body: a heartbeat every second until the release flag is set; clears the flag on
// the way out. Returns at once when the flag is already set, and, leaving the flag alone,
// before Load and after Unload.
void sendHeartbeatsUntilReleased();

// Lets Read in from now on (Load). A Close that no Read took releases no Read of this Load.
void acceptReads();

// Sets the release flag and wakes a waiting Read (Close).
void releaseRead();

// Releases a Read still in progress and waits for it to return; a later Read returns at
// once (Unload).
void endReads();

}  // namespace korvel
