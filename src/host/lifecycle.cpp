#include "host/lifecycle.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/log_sink.h"
#include "device/open_failure_log.h"
#include "device/usb_exit.h"
#include "host/board_registry.h"
#include "host/configuration.h"
#include "host/detection_timer.h"
#include "host/event_channel.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/plugin_state.h"
#include "host/read_gate.h"
#include "host/registry_lock.h"
#include "host/status_report.h"

namespace korvel {
namespace {

// Lines of the layers below go to the host like the plug-in's own.
void forwardLogLine(int32_t level, const char* text) {
    logMessage(level, "%s", text);
}

// The boards, taken out of the registry; null entries are never kept.
std::vector<CTriggerBoard*> registeredBoards() REQUIRES(g_plugin.registryMutex) {
    std::vector<CTriggerBoard*> boards;
    for (auto& entry : g_plugin.boards) {
        boards.push_back(entry.second.get());
    }
    return boards;
}

// How long Close and Unload give the boards' threads to send the watchdogs their 0. A
// thread may be inside an exchange when it is woken, and an exchange is one transaction
// per window, each of which may wait out a reply time-out on a slow board; the wait ends
// as soon as every board has confirmed, so only a slow board costs this much.
constexpr auto kOutputFlushTime = std::chrono::seconds(1);

// A board whose watchdog stays armed resets itself and drops its relays, so the zeros go
// out before the threads stop; all boards exchange at once, so one wait covers them all.
void flushOutputs(const std::vector<CTriggerBoard*>& boards) {
    const auto deadline = std::chrono::steady_clock::now() + kOutputFlushTime;
    for (CTriggerBoard* board : boards) {
        if (board->isRunning() && !board->waitOutputsSent(deadline)) {
            logMessage(50, "usbdio %s: outputs not confirmed before its thread stops",
                       board->getUsbSerial().c_str());
        }
    }
}

// Turns every later handler away, stops the loop, gives the watchdogs 0 and destroys the
// boards in ascending number. No thread runs the loop afterwards, so the boards' timers
// may go here.
void destroyBoards() {
    {
        RegistryLock lock;
        g_plugin.closing = true;
        g_plugin.closingAtomic = true;
    }
    haltEventLoop();
    BoardRegistry boards;
    {
        RegistryLock lock;
        kickWatchdogs(0);  // after Close, nothing: their values are 0 already
        boards.swap(g_plugin.boards);
    }
    std::vector<CTriggerBoard*> stopping;
    for (auto& entry : boards) {
        stopping.push_back(entry.second.get());
    }
    // The threads' last notices are no events for the host, as in the boards' destructors.
    for (CTriggerBoard* board : stopping) {
        board->setEventCallback(nullptr);
    }
    flushOutputs(stopping);
    // All threads are told first, so they end side by side and each join is short.
    for (CTriggerBoard* board : stopping) {
        board->requestStop();
    }
    for (auto& entry : boards) {
        entry.second.reset();
    }
}

std::function<void()>& closeHook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void setCloseHook(std::function<void()> hook) {
    closeHook() = std::move(hook);
}

void loadPlugin(HostServiceCallback callback) {
    g_plugin.callback = callback;
    setLogSink(forwardLogLine);
    // A second Load replaces the loop: boards of an earlier Open hold timers of the old
    // one and post to it from their threads, so they go first.
    destroyBoards();
    // Holds of an earlier Load were never told to this host.
    g_plugin.actions.clear();
    {
        RegistryLock lock;
        g_plugin.closing = false;
        g_plugin.closingAtomic = false;
    }
    // The timer held before belongs to the old loop.
    dropDetectionTimers();
    destroyEventLoop();
    createEventLoop();
    startDetectionTimer();
    acceptReads();
}

void openPlugin() {
    registerModule();
    // Before the pass: a board that arrives during it is not missed.
    watchBoardArrivals();
    RetiredBoards retired;
    {
        RegistryLock lock;
        if (g_plugin.closing) {
            return;
        }
        discoverBoards(retired);
        const std::unique_ptr<TiXmlDocument> document = readConfigurationFile();
        loadConfiguration(*document, true);
    }
    // None of these ever had a timer or an event handler running.
    retired.clear();
    tellOpenFailures();
    startBoards();
    int32_t opened = 0;
    {
        RegistryLock lock;
        for (CTriggerBoard* board : registeredBoards()) {
            opened += !board->isPlaceholder() && !board->isFailed() ? 1 : 0;
        }
    }
    if (boardsSeen() == 0) {
        logMessage(25,
                   "usbdio: no boards found (korvel-boards lists what is attached and "
                   "why a board cannot be opened)");
    } else {
        logMessage(25, "usbdio: %d board%s found, %d opened", boardsSeen(),
                   boardsSeen() == 1 ? "" : "s", opened);
    }
    logMessage(25, "Loaded and opened.");
}

void closePlugin() {
    {
        // Waits for a handler in progress; every later one sees the flag and returns.
        RegistryLock lock;
        g_plugin.closing = true;
        g_plugin.closingAtomic = true;
    }
    if (std::function<void()> hook = std::exchange(closeHook(), nullptr)) {
        hook();
    }
    // Nothing posted runs any more: a watchdog answer still queued cannot re-arm the
    // watchdogs after they got 0, and the timers can be cancelled from this thread.
    haltEventLoop();
    std::vector<CTriggerBoard*> boards;
    {
        RegistryLock lock;
        kickWatchdogs(0);
        for (CTriggerBoard* board : registeredBoards()) {
            board->cancelTimer();
        }
        boards = registeredBoards();
    }
    closeDetectionTimer();
    // Outside the lock: clearing a callback waits for one in progress, which may be inside
    // the host, which may be calling Write. Boards are destroyed only by Unload.
    for (CTriggerBoard* board : boards) {
        board->setEventCallback(nullptr);
    }
    // Unload may follow at once and stop the threads.
    flushOutputs(boards);
    releaseRead();
}

void unloadPlugin() {
    // Also for a host that skipped Close: nothing starts any more.
    destroyBoards();
    dropDetectionTimers();
    destroyEventLoop();
    endReads();
    // Last, once no board holds a device: the USB context's own event thread must not
    // outlive the library's code when the host unloads it.
    exitUsb();
    setLogSink(nullptr);
}

}  // namespace korvel
