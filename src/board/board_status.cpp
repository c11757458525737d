// The board's status element and the flags that decide when it is due.
#include <string>

#include "board/timestamp.h"
#include "board/trigger_board.h"
#include "board/xml_safe_text.h"
#include "device/io_type.h"
#include "link/result_code.h"

namespace korvel {
namespace {

int lowestBit(uint32_t mask) {
    int k = 0;
    while ((mask & 1u) == 0) {
        mask >>= 1;
        ++k;
    }
    return k;
}

}  // namespace

bool CTriggerBoard::markWorking() {
    lastNotice_.store(0);
    refusal_.clear();
    if (failed_.exchange(0) != 0) {
        statusDue_.store(1);
        return true;
    }
    return false;
}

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
    if (wasWorking || refusal_ != reason) {
        statusDue_.store(1);
    }
    refusal_ = reason;
}

bool CTriggerBoard::requestStatus() {
    if (isFailed()) {
        return false;
    }
    statusDue_.store(1);
    return true;
}

std::string CTriggerBoard::failureReason() const {
    if (!refusal_.empty()) {
        return refusal_;
    }
    const int32_t status = getStatus();
    // A notice from a board whose thread goes on leaves the status at 0 ("No Error").
    const int32_t notice = lastNotice_.load();
    return errorText(status == NoError && notice != 0 ? notice : status);
}

std::unique_ptr<TiXmlElement> CTriggerBoard::buildStatusElement() {
    // Taken and cleared at once: a notice that sets it while the element is built is
    // reported in the next one.
    if (statusDue_.exchange(0) == 0) {
        return nullptr;
    }
    try {
        return makeStatusElement();
    } catch (...) {
        statusDue_.store(1);  // still due: the next report tries again
        return nullptr;
    }
}

std::unique_ptr<TiXmlElement> CTriggerBoard::makeStatusElement() const {
    int32_t seconds = 0;
    int32_t milliseconds = 0;
    getTimestamp(seconds, milliseconds);
    const bool failed = isFailed();
    const uint32_t faults = poeFaultMask_.load();

    auto device = std::make_unique<TiXmlElement>("Device");
    device->SetAttribute("Number", getBoardNumber());
    device->SetAttribute("Time", seconds);
    device->SetAttribute("MilliSeconds", milliseconds);
    device->SetAttribute("Fail", failed || faults != 0 ? 1 : 0);
    if (failed) {
        device->SetAttribute("Message", xmlSafeText(failureReason()));
        return device;
    }
    if (faults != 0) {
        device->SetAttribute("Message",
                             "PoE port " + std::to_string(lowestBit(faults) + 1) + " faulted");
    }
    if (!portNames_.empty()) {
        appendPoeMeasurements(*device);
    }
    return device;
}

void CTriggerBoard::appendPoeMeasurements(TiXmlElement& device) const {
    auto* poe = new TiXmlElement("PoE");
    if (getCount(IoPoeTemperature) != 0) {
        poe->SetAttribute("Temperature", getValue(IoPoeTemperature, 0));
    }
    for (size_t i = 0; i < portNames_.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        const int32_t current = getValue(IoPoeCurrent, index);
        const int32_t voltage = getValue(IoPoeVoltage, index);
        const uint32_t power =
            static_cast<uint32_t>(current) * static_cast<uint32_t>(voltage) / 1000u;
        auto* port = new TiXmlElement("Port");
        port->SetAttribute("Number", static_cast<int>(i));
        port->SetAttribute("Current", current);
        port->SetAttribute("Voltage", voltage);
        port->SetAttribute("Power", static_cast<int>(power));
        poe->LinkEndChild(port);
    }
    device.LinkEndChild(poe);
}

}  // namespace korvel
