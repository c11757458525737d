#include "host/board_events.h"

#include <string>

#include "board/board_documents.h"
#include "board/timestamp.h"
#include "device/io_type.h"
#include "host/board_registry.h"
#include "host/detection_timer.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/registry_work.h"
#include "host/status_report.h"
#include "link/result_code.h"

namespace korvel {
namespace {

// On the loop: the fault counts only while the board under the number is still the one
// that reported it.
void takePoeStatus(CTriggerBoard& registered, const UsbDioDevice* reporter, int32_t port,
                   int32_t statusWord) REQUIRES(g_plugin.registryMutex) {
    if (&registered == reporter) {
        registered.updatePoeFault(port, statusWord);
    }
    sendStatusReport();
}

void onChange(int32_t number, int32_t type, int32_t index, int32_t value, CTriggerBoard& board) {
    if (isWritableType(type) ||
        static_cast<uint32_t>(index) >= board.getCount(static_cast<uint32_t>(type))) {
        return;
    }
    logMessage(0, "index %d state %d normal state %d", index, value,
               board.getNormalState(static_cast<uint32_t>(type), static_cast<uint32_t>(index)));
    sendBoardEvent(board.eventText(), number, type, index, value);
    if (type == IoPoeStatus) {
        const UsbDioDevice* reporter = &board;
        postBoardWork(number, [reporter, index, value](CTriggerBoard& registered)
                                  REQUIRES(g_plugin.registryMutex) {
                                      takePoeStatus(registered, reporter, index, value);
                                  });
    }
}

// A damaged reply ends the thread as a time-out does, and a burst of noise on the cable
// may be all it was. The board's own notice of a damaged request leaves the thread, and
// its status, as they are.
bool endsOnDamage(int32_t code, const CTriggerBoard& board) {
    return (code == MessagePreambleMissing || code == MessageCrcInvalid) &&
           board.getStatus() == code;
}

void onErrorNotice(int32_t number, int32_t code, CTriggerBoard& board) {
    if (code == NoError) {
        return;
    }
    logMessage(75, "UsbDio %d error %d %s", number, code, errorText(code).c_str());
    if (code == WatchdogReset) {
        return;
    }
    board.markFailed(code);
    postRegistryWork([]() REQUIRES(g_plugin.registryMutex) { sendStatusReport(); });
    if (code == CommTimeout || endsOnDamage(code, board)) {
        postToEventLoop([] { armDetectionTimer(true); });
    }
}

}  // namespace

void installBoardEventHandler(CTriggerBoard& board, int32_t number) {
    board.setEventCallback(
        [number](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice* device) {
            onBoardEvent(number, kind, type, index, value, device);
        });
}

void onBoardEvent(int32_t number, int32_t kind, int32_t type, int32_t index, int32_t value,
                  UsbDioDevice* device) {
    if (device == nullptr || g_plugin.closingAtomic.load()) {
        return;
    }
    // Every board of this plug-in is a CTriggerBoard.
    auto& board = static_cast<CTriggerBoard&>(*device);
    try {
        if (kind == 1) {
            onChange(number, type, index, value, board);
        } else if (kind == 0) {
            onErrorNotice(number, value, board);
        }
    } catch (...) {
        // The host threw from its callback; the API thread must go on.
    }
}

void sendBoardEvent(std::string& text, int32_t number, int32_t type, int32_t index, int32_t value) {
    int32_t seconds = 0;
    int32_t milliseconds = 0;
    getTimestamp(seconds, milliseconds);
    if (writeEventDocument(text, number, type, index, value, seconds, milliseconds)) {
        postDocument(text, kServiceEvent);
    }
}

}  // namespace korvel
