// The state report on the link: the windows of the state exchange (commands 6 and 2) and
// the messages a board sends unasked (input reports 7 and 4, error notice 0).
//
// Extended protocol, command 6: byte 4 write flag, bytes 5..6 the window's byte offset in
// the report, bytes 7..62 the window (56 bytes); windows start every 54 bytes.
// Basic protocol, command 2: byte 4 write flag, bytes 35..61 the window (27 bytes), no
// offset; windows start every 25 bytes. Neighbouring windows overlap by two bytes.
// Unasked: command 7 carries offset and window as command 6 does, command 4 the window at
// offset 0 as command 2 does; command 0 carries a signed error code in byte 2.
#pragma once

#include <cstdint>

#include "link/board_info_message.h"
#include "link/message_field.h"
#include "link/usb_dio_message.h"

namespace korvel {

// Where one protocol carries a window of the state report.
struct WindowLayout {
    uint8_t command;
    uint32_t at;    // first message byte of the window
    uint32_t size;  // bytes per window
    uint32_t step;  // windows overlap by two bytes
    bool carriesOffset;
};

namespace state_report {
constexpr MessageField kWriteFlag{4, 1};
constexpr MessageField kOffset{5, 2};  // extended protocol only
constexpr uint8_t kErrorNoticeCommand = 0;
constexpr uint8_t kBasicInputReportCommand = 4;
constexpr uint8_t kExtendedInputReportCommand = 7;
}  // namespace state_report

constexpr WindowLayout kExtendedWindow{6, 7, 56, 54, true};
constexpr WindowLayout kBasicWindow{2, 35, 27, 25, false};

// The layout the board flags call for.
inline const WindowLayout& windowLayout(uint32_t boardFlags) {
    return isExtendedProtocol(boardFlags) ? kExtendedWindow : kBasicWindow;
}

// A request of the layout's command with the write flag; the caller fills the window.
UsbDioMessage stateWindowRequest(const WindowLayout& layout, uint8_t writeFlag);

// Sets the window's offset where the layout carries one.
void setWindowOffset(UsbDioMessage& request, const WindowLayout& layout, uint32_t offset);

inline uint8_t* windowBytes(UsbDioMessage& message, const WindowLayout& layout) {
    return message.data() + layout.at;
}
inline const uint8_t* windowBytes(const UsbDioMessage& message, const WindowLayout& layout) {
    return message.data() + layout.at;
}

// A message a board sends unasked, as the API thread handles it.
struct UnaskedMessage {
    enum class Kind { Other, ErrorNotice, InputReport };
    Kind kind = Kind::Other;
    int32_t errorCode = 0;            // ErrorNotice: byte 2, signed
    const uint8_t* window = nullptr;  // InputReport: points into the message
    uint32_t offset = 0;
    uint32_t size = 0;
};

// Reads commands 0, 4 and 7; any other command is Kind::Other. The window points into
// `message`, which must outlive the result.
UnaskedMessage readUnaskedMessage(const UsbDioMessage& message);

}  // namespace korvel
