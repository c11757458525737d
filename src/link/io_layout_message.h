// Command 5, the IO layout: the board's point codes, 57 per reply; and the bitmap of
// command 2 from which a board that does not know command 5 is described.
//
// Request: byte 4 the index of the first code wanted (8-bit); a board may echo it.
// Reply: byte 5 the board's count of codes (0..255), bytes 6..62 up to 57 codes.
// Command 2 reply, for the fallback: bytes 5 and 6 two point counts whose sum is the
// number of points, bytes 8..34 a bitmap of 216 points, bit set for an output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/message_field.h"
#include "link/usb_dio_message.h"

namespace korvel {

namespace io_layout {
constexpr uint8_t kCommand = 5;
constexpr MessageField kFirstCode{4, 1};
constexpr MessageField kCount{5, 1};
constexpr MessageField kCodes{6, 57};
// Fallback, in a command 2 reply.
constexpr MessageField kFallbackCounts{5, 2};
constexpr MessageField kOutputBitmap{8, 27};
constexpr size_t kBitmapPoints = kOutputBitmap.width * 8;
}  // namespace io_layout

// The request for the codes from `firstCode` on.
UsbDioMessage ioLayoutRequest(uint8_t firstCode);

}  // namespace korvel
