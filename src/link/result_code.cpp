/*
 * Turns a result code into a fixed English text for the log through a single switch that keeps no
 * state.
 */
#include "link/result_code.h"

namespace korvel {

// Takes a plain int32_t, so a status byte from a board can be passed unchecked: -50 has no case
// and gives the default text. For the same reason a code added to ResultCode without a case here
// still compiles and is logged as unknown.
std::string errorText(int32_t code) {
    switch (code) {
        case NoError:
            return "No Error";
        case DeviceBusy:
            return "Device is busy";
        case MessageSizeInvalid:
            return "Message size invalid";
        case MessagePreambleMissing:
            return "Message missing preamble";
        case ParameterCountInvalid:
            return "Message parameter count not as expected";
        case ParameterTypeInvalid:
            return "Message parameter type not as expected";
        case MessageCrcInvalid:
            return "Message CRC invalid";
        case PointOutOfRange:
            return "IO point number outside range";
        case CommandInvalid:
            return "Specified command invalid";
        case I2cTimeout:
            return "Timeout on i2c bus";
        case ExpanderMismatch:
            return "Detected IO expanders does not match expected";
        case ParameterValueInvalid:
            return "invalid parameter value";
        case UsbProtocolError:
            return "USB protocol error";
        // Also what checkConfigBlock returns for a wrong preamble or CRC, so this text can appear
        // although every transfer succeeded.
        case FlashError:
            return "Flash memory read/write error";
        case WatchdogReset:
            return "Watchdog reset occured";
        case ThreadStopped:
            return "API thread has stopped running";
        case OpenFailed:
            return "Unable to open device";
        case NotOpen:
            return "The device is not open for communication";
        case CommTimeout:
            return "Communication timeout";
        case ConfigFileFailed:
            return "Read/Write config file failed";
        default:
            return "Unknown Error";
    }
}

}  // namespace korvel
