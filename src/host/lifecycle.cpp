#include "host/lifecycle.h"

#include "host/detection_timer.h"
#include "host/event_channel.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/plugin_state.h"
#include "link/hid_access.h"

namespace korvel {

void loadPlugin(HostServiceCallback callback) {
    pluginState().callback = callback;
    // A second Load replaces the loop; the timer held before belongs to the old one.
    releaseDetectionTimer();
    destroyEventLoop();
    createEventLoop();
    startDetectionTimer();
}

void openPlugin() {
    logMessage(25, "Loaded and opened.");
}

void closePlugin() {
    releaseRead();
    closeDetectionTimer();
    stopEventLoop();
}

void unloadPlugin() {
    haltEventLoop();
    releaseDetectionTimer();
    destroyEventLoop();
    endReads();
    // Last, once no board holds a device: the USB context's own event thread must not
    // outlive the library's code when the host unloads it.
    usbhid::hid_exit();
}

}  // namespace korvel
