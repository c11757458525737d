#include "host/status_report.h"

#include <string>

#include "board/board_documents.h"
#include "host/host_records.h"
#include "host/host_service.h"

namespace korvel {

namespace {

// The text of the status report, kept from one report to the next: a report of boards
// whose elements it has held before needs no new memory for its document.
std::string g_statusText GUARDED_BY(g_plugin.registryMutex);

}  // namespace

void sendStatusReport() {
    StatusReportWriter report(g_statusText);
    for (auto& entry : g_plugin.boards) {
        // The number the host knows the board by: a board that is not open has lost its
        // INI index, not its entry.
        entry.second->writeStatusElement(report.devices(), entry.first);
    }
    if (report.finish()) {
        postDocument(g_statusText, kServiceEvent);
    }
}

void requestFullReport() {
    for (auto& entry : g_plugin.boards) {
        entry.second->requestStatus();
    }
    sendStatusReport();
}

}  // namespace korvel
