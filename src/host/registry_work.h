// Work handed to the event loop that uses the board registry: it runs there under the
// registry lock, and not at all once Close has begun. Host threads and API threads post
// such work rather than take the lock themselves (see plugin_state.h), and posted work
// carries board numbers, not boards: a board may be gone by the time it runs.
#pragma once

#include <cstdint>
#include <utility>

#include "base/thread_annotations.h"
#include "board/trigger_board.h"
#include "host/board_registry.h"
#include "host/event_loop.h"
#include "host/plugin_state.h"
#include "host/registry_lock.h"

namespace korvel {

// `work` () on the loop, under the registry lock, unless the plug-in is closing by then.
// Annotate the work REQUIRES(g_plugin.registryMutex).
template <typename Work>
void postRegistryWork(Work&& work) {
    postToEventLoop([work = std::forward<Work>(work)] {
        RegistryLock lock;
        if (!g_plugin.closing) {
            work();
        }
    });
}

// `work` (board) on the loop for the board registered under the number by then, as
// postRegistryWork; nothing when there is none.
template <typename Work>
void postBoardWork(int32_t number, Work&& work) {
    postRegistryWork([number, work = std::forward<Work>(work)]() REQUIRES(g_plugin.registryMutex) {
        if (CTriggerBoard* board = findBoard(number)) {
            work(*board);
        }
    });
}

}  // namespace korvel
