/*
 * Builds the command 1 request and decodes its reply through the same table of named fields,
 * keeping no state between the two.
 */
#include "link/board_info_message.h"

namespace korvel {

UsbDioMessage boardInfoRequest(bool keepAlive, uint32_t wallSeconds) {
    UsbDioMessage request;
    request[1] = board_info::kCommand;
    request[board_info::kKeepAlive.at] = keepAlive ? 1 : 0;
    request.put32(board_info::kConstantOne.at, 1);
    request.put32(board_info::kWallSeconds.at, wallSeconds);
    return request;
}

BoardInfo readBoardInfo(const UsbDioMessage& reply) {
    BoardInfo info;
    info.flags = reply.get32(board_info::kFlags.at);
    info.type = fieldText(reply.data(), board_info::kTypeText);
    info.firmware = fieldText(reply.data(), board_info::kFirmwareText);
    info.infoValue = reply.get32(board_info::kInfoValue.at);
    // Any nonzero byte counts, so 1 and 0x80 both read as a restart.
    info.watchdogReset = reply[board_info::kWatchdogReset.at] != 0;
    return info;
}

}  // namespace korvel
