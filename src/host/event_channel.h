// The host's side of the event channel: watchdog answers and host command documents
// taken through Write, storage documents taken through IOCTL code 2. The thread the host
// lends through Read: read_gate.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/thread_annotations.h"
#include "host/plugin_state.h"

namespace korvel {

// A watchdog answer: posts kickWatchdogs (35) to the event loop.
void postWatchdogAnswer();

// Every board whose API thread runs, that has a watchdog point and whose failed flag is
// clear gets the watchdog time (seconds x 1000 ms); a failed board is not fed. 0 goes to
// failed boards as well, and a watchdog that holds 0 already is left alone: writing the
// value a watchdog holds stores 65535.
void kickWatchdogs(int32_t seconds) REQUIRES(g_plugin.registryMutex);

// Parses a host command document (need not be terminated) and looks its disks up in the
// disk port map on the calling thread, then posts its orders to the event loop, where
// the boards are looked up by number: the full report first, then the output actions,
// the PoE port resets and the RAID LEDs. Orders for no registered board drop. Never
// waits for the registry: a host may call Write from inside its callback on a board's
// API thread.
void handleHostCommand(const char* text, size_t length);

// Parses a storage document and adds or replaces its disk port map entries on the
// calling thread, then posts it to the loop as a configuration load (no placeholders).
// A document that does not parse changes nothing.
void applyStorageDocument(const char* text, size_t length);

}  // namespace korvel
