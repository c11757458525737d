#include "host/status_report.h"

#include <memory>
#include <string>
#include <vector>

#include "board/board_documents.h"
#include "host/host_records.h"
#include "host/host_service.h"

namespace korvel {

void sendStatusReport() {
    std::vector<std::unique_ptr<TiXmlElement>> elements;
    for (auto& entry : g_plugin.boards) {
        std::unique_ptr<TiXmlElement> element = entry.second->buildStatusElement();
        if (element != nullptr) {
            // The number the host knows the board by: a board that is not open has lost
            // its INI index, not its entry.
            element->SetAttribute("Number", entry.first);
            elements.push_back(std::move(element));
        }
    }
    const std::string text = buildStatusReportDocument(std::move(elements));
    if (!text.empty()) {
        postDocument(text, kServiceEvent);
    }
}

void requestFullReport() {
    for (auto& entry : g_plugin.boards) {
        entry.second->requestStatus();
    }
    sendStatusReport();
}

}  // namespace korvel
