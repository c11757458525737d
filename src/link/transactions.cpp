#include "link/transactions.h"

#include <algorithm>
#include <cstring>

#include "link/result_code.h"

namespace korvel {

namespace {

constexpr uint8_t kCmdStateBasic = 2;
constexpr uint8_t kCmdConfigBlock = 3;
constexpr uint8_t kCmdIoLayout = 5;

constexpr size_t kBlockPiece = 51;
constexpr size_t kBlockDataAt = 12;
constexpr size_t kBlockCrcAt = 145;

constexpr size_t kLayoutPiece = 57;
constexpr size_t kLayoutCountAt = 5;
constexpr size_t kLayoutCodesAt = 6;

constexpr size_t kBitmapAt = 8;
constexpr size_t kBitmapRoom = 216;  // bytes 8..34
constexpr uint8_t kOutputCode = 1;
constexpr uint8_t kInputCode = 0;
constexpr uint8_t kRelayCode = 0x41;  // point 0 of such a board is its relay

// The fallback for boards without command 5: a bitmap of which points are outputs.
int32_t readLayoutFromBitmap(UsbDioHidDevice& hid, uint8_t* buffer, size_t size, uint32_t& count) {
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = kCmdStateBasic;
    request[4] = 0;  // write flag 0: the board keeps its outputs
    const int32_t result = transactRetry(hid, request, reply);
    if (result != NoError) {
        return result;
    }
    count = static_cast<uint32_t>(reply[5]) + reply[6];
    const size_t n = std::min({static_cast<size_t>(count), kBitmapRoom, size});
    for (size_t i = 0; i < n; ++i) {
        const bool output = ((reply[kBitmapAt + i / 8] >> (i % 8)) & 1) != 0;
        buffer[i] = !output ? kInputCode : (i == 0 ? kRelayCode : kOutputCode);
    }
    return NoError;
}

}  // namespace

int32_t transactRetry(UsbDioHidDevice& hid, UsbDioMessage& request, UsbDioMessage& reply) {
    int32_t result = NoError;
    for (int attempt = 0; attempt < kTransactAttempts; ++attempt) {
        result = hid.transact(request, reply);
        if (result == NoError) {
            return NoError;
        }
    }
    return result;
}

int32_t readConfigBlock(UsbDioHidDevice& hid, uint8_t* block) {
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = kCmdConfigBlock;
    size_t offset = 0;
    size_t length = kBlockPiece;
    while (offset < kConfigBlockSize) {
        request.put16(5, static_cast<uint16_t>(offset));
        request[7] = static_cast<uint8_t>(length);
        const int32_t result = transactRetry(hid, request, reply);
        if (result != NoError) {
            return result;
        }
        std::memcpy(block + offset, reply.data() + kBlockDataAt, length);
        offset += length;
        length = offset < 97 ? kBlockPiece : kConfigBlockSize - offset;
    }
    const uint16_t crc = crc16Arc(block, kBlockCrcAt);
    const uint16_t stored =
        static_cast<uint16_t>(block[kBlockCrcAt] | (block[kBlockCrcAt + 1] << 8));
    if (block[0] != kPreamble || crc != stored) {
        return FlashError;
    }
    return NoError;
}

int32_t readIoLayout(UsbDioHidDevice& hid, uint8_t* buffer, size_t size, uint32_t& count) {
    std::fill(buffer, buffer + size, 0);
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = kCmdIoLayout;
    request[4] = 0;
    if (transactRetry(hid, request, reply) != NoError) {
        return readLayoutFromBitmap(hid, buffer, size, count);
    }
    count = reply[kLayoutCountAt];
    size_t done = 0;
    for (;;) {
        const size_t n = std::min(kLayoutPiece, size - done);
        std::memcpy(buffer + done, reply.data() + kLayoutCodesAt, n);
        done += n;
        if (done >= count || done == size) {
            return NoError;
        }
        request.clear();
        request[1] = kCmdIoLayout;
        request[4] = static_cast<uint8_t>(done);
        const int32_t result = transactRetry(hid, request, reply);
        if (result != NoError) {
            return result;
        }
    }
}

}  // namespace korvel
