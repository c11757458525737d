// The host's side of the event channel: the heartbeat thread lent through Read, host
// command documents taken through Write, storage documents taken through IOCTL code 2.
#pragma once

#include <cstddef>

namespace korvel {

// Read's body: a heartbeat every second until the release flag is set; clears the flag on
// the way out. Returns at once when the flag is already set.
void sendHeartbeatsUntilReleased();

// Sets the release flag and wakes a waiting Read (Close).
void releaseRead();

// Releases a Read still in progress and waits for it to return (Unload).
void endReads();

// Parses a host command document (need not be terminated) and carries out its orders.
void handleHostCommand(const char* text, size_t length);

// Parses a storage document and adds or replaces its disk port map entries. A document
// that does not parse changes nothing.
void applyStorageDocument(const char* text, size_t length);

}  // namespace korvel
