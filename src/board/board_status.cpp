// The board's status element and the flags that decide when it is due.
#include <cstdio>
#include <string>
#include <string_view>

#include "board/timestamp.h"
#include "board/trigger_board.h"
#include "board/xml_safe_text.h"
#include "device/io_type.h"
#include "link/result_code.h"

namespace korvel {
namespace {

// Position of the lowest set bit, counted from 0: binary 1100 gives 2. The mask must not be 0, as
// the loop ends only at a set bit.
int lowestBit(uint32_t mask) {
    int k = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++k;
    }
    return k;
}

}  // namespace

// Drops the stored notice and refusal, then reports whether this call ended a failure. A board
// that was already working gets no new status.
bool CTriggerBoard::markWorking() {
    lastNotice_.store(0);
    refusal_.clear();
    if (failed_.exchange(0) != 0) {
        statusDue_.store(1);
        return true;
    }
    return false;
}

// Only the change from working to failed makes a status due. The code is stored first, so a report
// triggered by the flag finds it; repeated failures just replace the code.
bool CTriggerBoard::markFailed(int32_t code) {
    lastNotice_.store(code);
    if (failed_.exchange(1) == 0) {
        statusDue_.store(1);
        return true;
    }
    return false;
}

void CTriggerBoard::markRefused(const std::string& reason) {
    const bool wasWorking = failed_.exchange(1) == 0;
    // A board that is already failed reports again when the reason differs, while the same refusal
    // repeated stays quiet.
    if (wasWorking || refusal_ != reason) {
        statusDue_.store(1);
    }
    refusal_ = reason;
}

bool CTriggerBoard::requestStatus() {
    // A failed board turns the request down, leaving a status already due as it was.
    if (isFailed()) {
        return false;
    }
    statusDue_.store(1);
    return true;
}

std::string CTriggerBoard::failureReason() const {
    // A refusal takes precedence over the status and notice codes, until markWorking clears it.
    if (!refusal_.empty()) {
        return refusal_;
    }
    const int32_t status = getStatus();
    // A notice from a board whose thread goes on leaves the status at 0 ("No Error").
    const int32_t notice = lastNotice_.load();
    return errorText(status == NoError && notice != 0 ? notice : status);
}

bool CTriggerBoard::writeStatusElement(CompactXml& xml, int32_t number) {
    // Taken and cleared at once: a notice that sets it while the element is written is
    // reported in the next one.
    if (statusDue_.exchange(0) == 0) {
        return false;
    }
    const CompactXml::Mark before = xml.mark();
    try {
        writeStatus(xml, number);
        return true;
    } catch (...) {
        xml.rewind(before);
        statusDue_.store(1);  // still due: the next report tries again
        return false;
    }
}

void CTriggerBoard::writeStatus(CompactXml& xml, int32_t number) const {
    int32_t seconds = 0;
    int32_t milliseconds = 0;
    getTimestamp(seconds, milliseconds);
    const bool failed = isFailed();
    const uint32_t faults = poeFaultMask_.load();

    xml.open("Device");
    xml.attribute("Number", number);
    xml.attribute("Time", seconds);
    xml.attribute("MilliSeconds", milliseconds);
    xml.attribute("Fail", failed || faults != 0 ? 1 : 0);
    if (failed) {
        xml.attribute("Message", xmlSafeText(failureReason()));
    } else {
        if (faults != 0) {
            char message[32];
            const int length = std::snprintf(message, sizeof message, "PoE port %d faulted",
                                             lowestBit(faults) + 1);
            xml.attribute("Message", std::string_view(message, static_cast<size_t>(length)));
        }
        if (!portNames_.empty()) {
            writePoeMeasurements(xml);
        }
    }
    xml.close();
}

void CTriggerBoard::writePoeMeasurements(CompactXml& xml) const {
    xml.open("PoE");
    if (getCount(IoPoeTemperature) != 0) {
        xml.attribute("Temperature", getValue(IoPoeTemperature, 0));
    }
    for (size_t i = 0; i < portNames_.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        const int32_t current = getValue(IoPoeCurrent, index);
        const int32_t voltage = getValue(IoPoeVoltage, index);
        const uint32_t power =
            static_cast<uint32_t>(current) * static_cast<uint32_t>(voltage) / 1000u;
        xml.open("Port");
        xml.attribute("Number", static_cast<int32_t>(i));
        xml.attribute("Current", current);
        xml.attribute("Voltage", voltage);
        xml.attribute("Power", static_cast<int32_t>(power));
        xml.close();
    }
    xml.close();
}

}  // namespace korvel
