// The 147-byte configuration block in a board's flash, read with command 3 in pieces.
//
// Block: byte 0 preamble 0xAA, 1..64 board serial text, 65..128 name text, 129..144 block
// text (each zero-terminated unless it fills its field), 145..146 CRC-16/ARC of bytes
// 0..144, little-endian.
// Piece request: bytes 5..6 offset into the block, byte 7 length (at most 51).
// Piece reply: the bytes from byte 12; a board may echo offset and length.
// The pieces are 51 bytes at 0, 51 at 51 and 45 at 102.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/message_field.h"
#include "link/usb_dio_message.h"

namespace korvel {

constexpr size_t kConfigBlockSize = 147;

namespace config_block {
constexpr uint8_t kCommand = 3;
// Block.
constexpr MessageField kPreambleByte{0, 1};
constexpr MessageField kSerialText{1, 64};
constexpr MessageField kNameText{65, 64};
constexpr MessageField kBlockText{129, 16};
constexpr MessageField kCrc{145, 2};
// Piece request, echoed by boards that echo.
constexpr MessageField kPieceOffset{5, 2};
constexpr MessageField kPieceLength{7, 1};
// Piece reply.
constexpr size_t kPieceDataAt = 12;
constexpr size_t kPieceSize = 51;
}  // namespace config_block

// The three texts of a block.
struct ConfigBlockTexts {
    std::string serial;
    std::string name;
    std::string text;
};

// Length of the piece that starts at `offset`: 51 while offset is below 97, else the rest.
size_t configPieceLength(size_t offset);

// The request for the piece at offset with that length.
UsbDioMessage configPieceRequest(size_t offset, size_t length);

// 0, or -13 when the preamble or the CRC is wrong.
int32_t checkConfigBlock(const uint8_t* block);

ConfigBlockTexts readConfigBlockTexts(const uint8_t* block);

}  // namespace korvel
