/*
 * Builds the command 5 request that asks for point codes from an index.
 */
#include "link/io_layout_message.h"

namespace korvel {

UsbDioMessage ioLayoutRequest(uint8_t firstCode) {
    UsbDioMessage request;
    request[1] = io_layout::kCommand;
    request[io_layout::kFirstCode.at] = firstCode;
    return request;
}

}  // namespace korvel
