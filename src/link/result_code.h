// Result codes shared by every layer of the plug-in. They live in the lowest layer
// because the link produces most of them; the layers above only pass them on.
#pragma once

#include <cstdint>
#include <string>

namespace korvel {

// 0 is success, -1 to -14 are the board's own status codes (also produced locally with
// the same meaning), -100 to -105 arise only inside the plug-in.
enum ResultCode : int32_t {
    NoError = 0,
    DeviceBusy = -1,
    MessageSizeInvalid = -2,
    MessagePreambleMissing = -3,
    ParameterCountInvalid = -4,
    ParameterTypeInvalid = -5,
    MessageCrcInvalid = -6,
    PointOutOfRange = -7,
    CommandInvalid = -8,
    I2cTimeout = -9,
    ExpanderMismatch = -10,
    ParameterValueInvalid = -11,
    UsbProtocolError = -12,
    FlashError = -13,
    WatchdogReset = -14,
    ThreadStopped = -100,
    OpenFailed = -101,
    NotOpen = -102,
    CommTimeout = -103,
    ConfigFileFailed = -104,
    ThreadAborted = -105,
};

// The log text of a code; "Unknown Error" for any value without one (-105 included).
std::string errorText(int32_t code);

}  // namespace korvel
