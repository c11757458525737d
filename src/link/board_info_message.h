// Command 1, board information: asked once at initialisation and, as the keep-alive that
// also gives the board the time, every 60 seconds by the API thread.
//
// Request: byte 4 keep-alive flag (0 at initialisation, 1 from the API thread), bytes
// 32..35 the value 1, bytes 40..43 the wall-clock time in seconds since 1970.
// Reply: type text 9..18, firmware text 19..35 (each zero-terminated unless it fills its
// field), board flags 36..39 (bit 0: extended protocol), info value 44..47, byte 48 nonzero
// when the board's watchdog restarted it. Numbers are little-endian.
#pragma once

#include <cstdint>
#include <string>

#include "link/message_field.h"
#include "link/usb_dio_message.h"

namespace korvel {

namespace board_info {
constexpr uint8_t kCommand = 1;
// Request.
constexpr MessageField kKeepAlive{4, 1};
constexpr MessageField kConstantOne{32, 4};
constexpr MessageField kWallSeconds{40, 4};
// Reply.
constexpr MessageField kTypeText{9, 10};
constexpr MessageField kFirmwareText{19, 17};
constexpr MessageField kFlags{36, 4};
constexpr MessageField kInfoValue{44, 4};
constexpr MessageField kWatchdogReset{48, 1};
}  // namespace board_info

// Bit 0 of the board flags: the board speaks the extended protocol (commands 6 and 7)
// and knows command 5; clear: the basic one (commands 2 and 4).
constexpr uint32_t kExtendedProtocolFlag = 1;

inline bool isExtendedProtocol(uint32_t boardFlags) {
    return (boardFlags & kExtendedProtocolFlag) != 0;
}

// The fields of a board information reply.
struct BoardInfo {
    uint32_t flags = 0;
    std::string type;
    std::string firmware;
    uint32_t infoValue = 0;
    bool watchdogReset = false;
};

// The request; keepAlive false at initialisation, true from the API thread.
UsbDioMessage boardInfoRequest(bool keepAlive, uint32_t wallSeconds);

// Reads a reply (its status is the caller's to check).
BoardInfo readBoardInfo(const UsbDioMessage& reply);

}  // namespace korvel
