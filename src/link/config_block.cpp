/*
 * Splits the flash block into pieces that each fit one message, then checks and decodes the block
 * once the caller has joined them.
 */
#include "link/config_block.h"

#include <boost/endian/conversion.hpp>

#include "link/result_code.h"

namespace korvel {

size_t configPieceLength(size_t offset) {
    // 147 - 51 + 1 = 97: offset 96 still has 51 bytes left, offset 97 only 50. An offset above 147
    // would wrap the subtraction below.
    constexpr size_t kLastFullPieceBelow = kConfigBlockSize - config_block::kPieceSize + 1;
    return offset < kLastFullPieceBelow ? config_block::kPieceSize : kConfigBlockSize - offset;
}

UsbDioMessage configPieceRequest(size_t offset, size_t length) {
    UsbDioMessage request;
    request[1] = config_block::kCommand;
    request.put16(config_block::kPieceOffset.at, static_cast<uint16_t>(offset));
    request[config_block::kPieceLength.at] = static_cast<uint8_t>(length);
    return request;
}

int32_t checkConfigBlock(const uint8_t* block) {
    const uint16_t stored = boost::endian::load_little_u16(block + config_block::kCrc.at);
    // The CRC's own position, 145, serves as the length it covers.
    if (block[config_block::kPreambleByte.at] != kPreamble ||
        crc16Arc(block, config_block::kCrc.at) != stored) {
        return FlashError;
    }
    return NoError;
}

ConfigBlockTexts readConfigBlockTexts(const uint8_t* block) {
    return ConfigBlockTexts{fieldText(block, config_block::kSerialText),
                            fieldText(block, config_block::kNameText),
                            fieldText(block, config_block::kBlockText)};
}

}  // namespace korvel
