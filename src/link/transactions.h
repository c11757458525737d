// Exchanges that take more than one attempt or more than one message. The board device
// object calls them on its own wrapper.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/config_block.h"
#include "link/usb_dio_hid_device.h"
#include "link/usb_dio_message.h"

namespace korvel {

constexpr int kTransactAttempts = 5;

// Up to five attempts of transact; 0 or the result of the last attempt.
int32_t transactRetry(UsbDioHidDevice& hid, UsbDioMessage& request, UsbDioMessage& reply);

// The 147-byte configuration block in three pieces; 0, -13 for a bad preamble or CRC,
// or the code of a failed transaction.
int32_t readConfigBlock(UsbDioHidDevice& hid, uint8_t* block);

// Point codes into buffer (zeroed first), the board's count into `count`; 0 or the code of
// a failed transaction. `boardFlags` are those of the board information reply: a basic
// board (bit 0 clear) that refuses or ignores command 5 is described from the bitmap of
// command 2 instead; for an extended board a failed command 5 is the result.
int32_t readIoLayout(UsbDioHidDevice& hid, uint32_t boardFlags, uint8_t* buffer, size_t size,
                     uint32_t& count);

}  // namespace korvel
