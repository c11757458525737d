/*
 * Builds state window requests and sorts the messages a board sends unasked. A WindowLayout
 * supplies command and positions, so the request code is shared by both protocols.
 */
#include "link/state_report_message.h"

namespace korvel {

UsbDioMessage stateWindowRequest(const WindowLayout& layout, uint8_t writeFlag) {
    UsbDioMessage request;
    request[1] = layout.command;
    request[state_report::kWriteFlag.at] = writeFlag;
    return request;
}

void setWindowOffset(UsbDioMessage& request, const WindowLayout& layout, uint32_t offset) {
    // Without an offset field, bytes 5..6 of the request stay as they were. With one, only the low
    // 16 bits of offset are sent.
    if (layout.carriesOffset) {
        request.put16(state_report::kOffset.at, static_cast<uint16_t>(offset));
    }
}

UnaskedMessage readUnaskedMessage(const UsbDioMessage& message) {
    UnaskedMessage unasked;
    switch (message.command()) {
        case state_report::kErrorNoticeCommand:
            unasked.kind = UnaskedMessage::Kind::ErrorNotice;
            unasked.errorCode = message.status();
            break;
        // The offset keeps its default of 0, as this report has no field for it.
        case state_report::kBasicInputReportCommand:
            unasked.kind = UnaskedMessage::Kind::InputReport;
            unasked.window = windowBytes(message, kBasicWindow);
            unasked.size = kBasicWindow.size;
            break;
        case state_report::kExtendedInputReportCommand:
            unasked.kind = UnaskedMessage::Kind::InputReport;
            unasked.window = windowBytes(message, kExtendedWindow);
            unasked.offset = message.get16(state_report::kOffset.at);
            unasked.size = kExtendedWindow.size;
            break;
        default:
            // Window stays null and size 0, so kind must be tested before the window is used.
            break;
    }
    return unasked;
}

}  // namespace korvel
