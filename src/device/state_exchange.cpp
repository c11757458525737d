// The exchange of the state report with the board, window by window, and the taking of
// received windows into the IO table with their change notices.
#include <chrono>
#include <cstdint>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/usb_dio_device.h"
#include "link/result_code.h"
#include "link/state_report_message.h"

namespace korvel {
namespace {

// The UTC time of the system clock, as microsec_clock::universal_time has it, without its
// trip through gmtime (a lock and a calendar split) on every exchange.
boost::posix_time::ptime universalNow() {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    const int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    return epoch + boost::posix_time::microseconds(micros);
}

}  // namespace

int32_t UsbDioDevice::exchangeState(uint8_t writeFlag, uint8_t reportAll) {
    const WindowLayout& layout = windowLayout(boardFlags_);
    UsbDioMessage request = stateWindowRequest(layout, writeFlag);
    UsbDioMessage reply;

    uint32_t reportSize = 0;
    uint64_t carried = 0;
    {
        // Cleared once, before the first window: a change made while the windows travel
        // sets it again and is sent by the next exchange.
        MutexLock lock(apiMutex_);
        table_.setOutputsChanged(false);
        reportSize = table_.reportSize();
        carried = outputChanges_;
    }
    // Without an offset in the message a board reads every window as the first one, so
    // the first is the only one.
    const bool oneWindow = !layout.carriesOffset;
    const boost::posix_time::ptime now = universalNow();
    uint32_t offset = 0;
    do {
        fillStateReport(windowBytes(request, layout), offset, layout.size, now);
        setWindowOffset(request, layout, offset);
        const int32_t result = transactRetry(request, reply);
        if (result != NoError) {
            return result;
        }
        applyInputs(windowBytes(reply, layout), offset, layout.size, writeFlag == 0 ? 1 : 0,
                    reportAll);
        offset += layout.step;
    } while (!oneWindow && offset < reportSize);
    if (writeFlag != 0) {
        MutexLock lock(apiMutex_);
        outputsSent_ = carried;
        outputsSentChanged_.notifyAll();
    }
    return NoError;
}

int32_t UsbDioDevice::applyInputs(const uint8_t* data, uint32_t offset, uint32_t len,
                                  uint8_t includeWritable, uint8_t reportAll) {
    MutexLock lock(apiMutex_);
    table_.applyReport(data, offset, len, includeWritable != 0 ? kMaskAll : kMaskReadOnly);
    const bool all = offset == 0 && reportAll != 0;
    for (int32_t type = 0; type < kIoTypeCount; ++type) {
        if (isWritableType(type)) {
            continue;
        }
        const uint32_t list = static_cast<uint32_t>(type);
        // The count is read again at every step: a callback may have changed the table.
        for (uint32_t index = 0; index < table_.count(list); ++index) {
            const bool changed = table_.takeChanged(list, index) == 1;
            if (changed || all) {
                const int32_t value = table_.getValue(list, index);
                lock.unlock();
                notifyChange(type, static_cast<int32_t>(index), value);
                lock.lock();
            }
        }
    }
    return NoError;
}

}  // namespace korvel
