// Request bytes that a board may send back in its reply: the offset and length of a
// configuration block piece, the first code of an IO layout piece, the offset of an
// extended state window. Boards are not bound to echo them; the HID device wrapper uses
// them to tell replies apart once a board has shown that it does.
#pragma once

#include <cstdint>
#include <optional>

#include "link/config_block.h"
#include "link/io_layout_message.h"
#include "link/message_field.h"
#include "link/state_report_message.h"

namespace korvel {

inline std::optional<MessageField> replyEchoField(uint8_t command) {
    switch (command) {
        case config_block::kCommand:
            return MessageField{config_block::kPieceOffset.at,
                                config_block::kPieceLength.end() - config_block::kPieceOffset.at};
        case io_layout::kCommand:
            return io_layout::kFirstCode;
        case kExtendedWindow.command:
            return state_report::kOffset;
        default:
            return std::nullopt;
    }
}

}  // namespace korvel
