// The exchange of the state report with the board, window by window, and the taking of
// received windows into the IO table with their change notices.
#include <mutex>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/usb_dio_device.h"
#include "link/result_code.h"

namespace korvel {

namespace {

// Where the two protocols carry a window of the state report.
struct WindowLayout {
    uint8_t command;
    uint32_t at;    // first message byte of the window
    uint32_t size;  // bytes per window
    uint32_t step;  // windows overlap by two bytes
    bool carriesOffset;
};

constexpr WindowLayout kExtended{6, 7, 56, 54, true};
constexpr WindowLayout kBasic{2, 35, 27, 25, false};

}  // namespace

int32_t UsbDioDevice::exchangeState(uint8_t writeFlag, uint8_t reportAll) {
    const WindowLayout& layout = (boardFlags_ & 1) != 0 ? kExtended : kBasic;
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = layout.command;
    request[4] = writeFlag;

    uint32_t reportSize = 0;
    {
        // Cleared once, before the first window: a change made while the windows travel
        // sets it again and is sent by the next exchange.
        std::lock_guard<std::mutex> lock(apiMutex_);
        table_.setOutputsChanged(false);
        reportSize = table_.reportSize();
    }
    const auto now = boost::posix_time::microsec_clock::universal_time();
    uint32_t offset = 0;
    do {
        fillStateReport(request.data() + layout.at, offset, layout.size, now);
        if (layout.carriesOffset) {
            request.put16(5, static_cast<uint16_t>(offset));
        }
        const int32_t result = transactRetry(request, reply);
        if (result != NoError) {
            return result;
        }
        applyInputs(reply.data() + layout.at, offset, layout.size, writeFlag == 0 ? 1 : 0,
                    reportAll);
        offset += layout.step;
    } while (offset < reportSize);
    return NoError;
}

int32_t UsbDioDevice::applyInputs(const uint8_t* data, uint32_t offset, uint32_t len,
                                  uint8_t includeWritable, uint8_t reportAll) {
    std::unique_lock<std::mutex> lock(apiMutex_);
    table_.applyReport(data, offset, len, includeWritable != 0 ? kMaskAll : kMaskReadOnly);
    const bool all = offset == 0 && reportAll != 0;
    for (int32_t type = 0; type < kIoTypeCount; ++type) {
        if (isWritableType(type)) {
            continue;
        }
        // The count is read again at every step: a callback may have changed the table.
        for (uint32_t index = 0; index < table_.count(type); ++index) {
            const bool changed = table_.takeChanged(type, index) == 1;
            if (changed || all) {
                const int32_t value = table_.getValue(type, index);
                lock.unlock();
                notifyChange(type, static_cast<int32_t>(index), value);
                lock.lock();
            }
        }
    }
    return NoError;
}

}  // namespace korvel
