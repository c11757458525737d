/*
 * Reads the configuration block and the IO layout, each of which can take several messages. Every
 * message goes through transactRetry, and a later piece that still fails ends the read with its
 * code, leaving the pieces already copied in the caller's buffer.
 */
#include "link/transactions.h"

#include <algorithm>
#include <cstring>

#include "link/board_info_message.h"
#include "link/config_block.h"
#include "link/io_layout_message.h"
#include "link/result_code.h"
#include "link/state_report_message.h"

namespace korvel {

namespace {

constexpr uint8_t kOutputCode = 1;
constexpr uint8_t kInputCode = 0;
constexpr uint8_t kRelayCode = 0x41;  // point 0 of such a board is its relay

// The fallback for boards without command 5: a bitmap of which points are outputs.
int32_t readLayoutFromBitmap(UsbDioHidDevice& hid, uint8_t* buffer, size_t size, uint32_t& count) {
    UsbDioMessage request = stateWindowRequest(kBasicWindow, 0);  // the board keeps its outputs
    UsbDioMessage reply;
    const int32_t result = transactRetry(hid, request, reply);
    if (result != NoError) {
        return result;
    }
    const size_t countsAt = io_layout::kFallbackCounts.at;
    // The count is reported uncut: 200 + 100 gives 300, though at most 216 codes are written.
    // Entries past n keep the zeros readIoLayout stored.
    count = static_cast<uint32_t>(reply[countsAt]) + reply[countsAt + 1];
    const uint8_t* bitmap = reply.data() + io_layout::kOutputBitmap.at;
    const size_t n = std::min({static_cast<size_t>(count), io_layout::kBitmapPoints, size});
    for (size_t i = 0; i < n; ++i) {
        const bool output = ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
        // A first bitmap byte of 0x05 marks points 0 and 2 as outputs, giving codes 0x41, 0, 1.
        buffer[i] = !output ? kInputCode : (i == 0 ? kRelayCode : kOutputCode);
    }
    return NoError;
}

}  // namespace

// Retries after any error, whatever its cause, and returns the code of the last attempt, so a
// request must bear being sent more than once.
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
    UsbDioMessage reply;
    for (size_t offset = 0; offset < kConfigBlockSize;) {
        const size_t length = configPieceLength(offset);
        UsbDioMessage request = configPieceRequest(offset, length);
        const int32_t result = transactRetry(hid, request, reply);
        if (result != NoError) {
            return result;
        }
        std::memcpy(block + offset, reply.data() + config_block::kPieceDataAt, length);
        offset += length;
    }
    // Checked only here because the CRC arrives with the last piece.
    return checkConfigBlock(block);
}

int32_t readIoLayout(UsbDioHidDevice& hid, uint32_t boardFlags, uint8_t* buffer, size_t size,
                     uint32_t& count) {
    // Entries that no reply fills then read as inputs, whose code is 0.
    std::fill(buffer, buffer + size, 0);
    UsbDioMessage request = ioLayoutRequest(0);
    UsbDioMessage reply;
    const int32_t first = transactRetry(hid, request, reply);
    if (first != NoError) {
        // Only a basic board may lack command 5; an extended one failed a step.
        return isExtendedProtocol(boardFlags) ? first
                                              : readLayoutFromBitmap(hid, buffer, size, count);
    }
    count = reply[io_layout::kCount.at];
    size_t done = 0;
    for (;;) {
        // Cuts the last piece to the buffer: with size 80 the pieces are 57 and 23 codes. The
        // count still tells the board's full number.
        const size_t n = std::min(io_layout::kCodes.width, size - done);
        std::memcpy(buffer + done, reply.data() + io_layout::kCodes.at, n);
        done += n;
        if (done >= count || done == size) {
            return NoError;
        }
        // Here done is below count, which is at most 255, so the cast loses nothing.
        request = ioLayoutRequest(static_cast<uint8_t>(done));
        const int32_t result = transactRetry(hid, request, reply);
        if (result != NoError) {
            return result;
        }
    }
}

}  // namespace korvel
