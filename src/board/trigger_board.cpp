// Construction and destruction of a board, its names and its configuration element.
#include "board/trigger_board.h"

#include <utility>

#include "board/kept_config.h"
#include "board/xml_safe_text.h"
#include "device/io_type.h"
#include "link/result_code.h"

namespace korvel {
namespace {

constexpr int32_t kRaidLedFlashMs = 125;

// Replaces the whole list, so names set earlier are lost. The text counts from 1 while the index
// counts from 0: a count of 2 gives names[0] = "Input 1" and names[1] = "Input 2", and a count of
// 0 leaves the list empty.
void fillNames(std::vector<std::string>& names, const char* stem, uint32_t count) {
    names.clear();
    for (uint32_t i = 1; i <= count; ++i) {
        names.push_back(stem + std::to_string(i));
    }
}

// Reads "Number" of an entry for a list of `count` points: false unless 0 <= n < count.
bool readNumber(const TiXmlElement& entry, uint32_t count, int& number) {
    // "Number" is the index from 0, not the digit in a default name: with a count of 4, 0 to 3
    // pass, while 4, -1 and a missing attribute fail.
    return entry.QueryIntAttribute("Number", &number) == TIXML_SUCCESS && number >= 0 &&
           static_cast<uint32_t>(number) < count;
}

// An entry without "Name" keeps the present name. The size is checked again because readNumber
// compares with the device's count, while the list stays empty until initDefaultNames has filled
// it.
void applyName(const TiXmlElement& entry, int number, std::vector<std::string>& names) {
    const std::string* name = entry.Attribute(std::string("Name"));
    if (name != nullptr && static_cast<size_t>(number) < names.size()) {
        names[static_cast<size_t>(number)] = *name;
    }
}

// "Input" or "Output" entries of "Trigger": name and polarity (normal state 1 when the
// flag is 0). Zero on and off times also stop a flashing output.
void applyPoints(CTriggerBoard& board, const TiXmlElement& trigger, const char* entryName,
                 const char* flagName, uint32_t type, std::vector<std::string>& names) {
    const uint32_t count = board.getCount(type);
    for (const TiXmlElement* entry = trigger.FirstChildElement(entryName); entry != nullptr;
         entry = entry->NextSiblingElement(entryName)) {
        int number = 0;
        if (!readNumber(*entry, count, number)) {
            continue;
        }
        applyName(*entry, number, names);
        int flag = 0;
        // A missing flag leaves the point's polarity and flash times as they are.
        if (entry->QueryIntAttribute(flagName, &flag) == TIXML_SUCCESS) {
            board.configurePoint(type, static_cast<uint32_t>(number), flag == 0 ? 1 : 0, 0, 0);
        }
    }
}

// Handles ASCII letters only, so the result does not depend on the locale as that of std::toupper
// does.
char upperC(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

CTriggerBoard::CTriggerBoard(boost::asio::io_context& loop, ActionTable& actions, DocumentSink sink)
    : loop_(loop), timer_(loop), actions_(actions), sink_(std::move(sink)) {
    // Room for the longest event document (a PoE port's, under 300 bytes), taken here
    // rather than by the API thread's first event.
    eventText_.reserve(512);
}

CTriggerBoard::CTriggerBoard(boost::asio::io_context& loop, ActionTable& actions, DocumentSink sink,
                             const TiXmlElement& config)
    : CTriggerBoard(loop, actions, std::move(sink)) {
    // The delegated constructor has finished by now, so the destructor runs even if this copy
    // throws.
    savedConfig_ = std::make_unique<TiXmlElement>(config);
}

CTriggerBoard::~CTriggerBoard() {
    aliveToken_.reset();  // a handler already queued returns without touching the board
    timerRunning_ = false;
    timerStopped_ = true;
    timer_.cancel();
    setEventCallback(EventCallback());
    closeDevice();  // joins the API thread while every member is still there
    savedConfig_.reset();
}

// Belongs before applyConfig, which can only rename entries that already exist in these lists; a
// later call would put the default names back over the configured ones.
void CTriggerBoard::initDefaultNames() {
    fillNames(inputNames_, "Input ", getCount(IoInputs));
    fillNames(outputNames_, "Output ", getCount(IoOutputs));
    fillNames(portNames_, "Port ", getCount(IoPoeStatus));
}

void CTriggerBoard::initRaidLeds() {
    const uint32_t count = getCount(IoRaidLeds);
    for (uint32_t i = 0; i < count; ++i) {
        // configurePoint takes the polarity together with the flash times, so the present normal
        // state is read first and handed back as 0 or 1.
        const uint8_t normal = getNormalState(IoRaidLeds, i) != 0 ? 1 : 0;
        configurePoint(IoRaidLeds, i, normal, kRaidLedFlashMs, kRaidLedFlashMs);
    }
}

bool CTriggerBoard::applyConfig(const TiXmlElement& config) {
    const TiXmlElement* trigger = config.FirstChildElement("Trigger");
    if (trigger == nullptr) {
        return false;
    }
    applyPoints(*this, *trigger, "Input", "NormallyClosed", IoInputs, inputNames_);
    applyPoints(*this, *trigger, "Output", "NormallyLow", IoOutputs, outputNames_);
    const TiXmlElement* poe = config.FirstChildElement("PoE");
    // "PoE" stands beside "Trigger", not inside it, and may be missing. Its ports take a name
    // only, no polarity.
    if (poe != nullptr) {
        const uint32_t ports = getCount(IoPoeStatus);
        for (const TiXmlElement* port = poe->FirstChildElement("Port"); port != nullptr;
             port = port->NextSiblingElement("Port")) {
            int number = 0;
            if (readNumber(*port, ports, number)) {
                applyName(*port, number, portNames_);
            }
        }
    }
    // For an open board keepLastConfig rebuilds lastConfig_ from the device and the name lists, so
    // it has to come after the steps above, which put the new settings there.
    if (!keepLastConfig() && lastConfig_) {
        // Not open (or its thread ending on an error): the element kept for it, which
        // korvel.xml and the next open use, takes the settings too.
        applyToKeptConfig(*lastConfig_, config);
    }
    return true;
}

std::unique_ptr<TiXmlElement> CTriggerBoard::buildConfigElement() {
    try {
        // A placeholder's element takes precedence over whatever the device would give, until
        // dropSavedConfig. Only the returned copy has its text replaced; savedConfig_ stays as it
        // was given.
        if (savedConfig_) {
            return xmlSafeCopy(*savedConfig_);
        }
        // The result can be ignored: success leaves a fresh lastConfig_, failure leaves the
        // earlier one or null, and the test below covers both.
        keepLastConfig();
        // A board that is not open would give empty texts and default polarities: its
        // last element from while it was open stands in for it.
        if (!lastConfig_) {
            return nullptr;
        }
        return std::make_unique<TiXmlElement>(*lastConfig_);
    } catch (...) {
        return nullptr;
    }
}

bool CTriggerBoard::keepLastConfig() {
    const int32_t status = getStatus();
    if (status != NoError && status != ThreadStopped) {
        return false;
    }
    try {
        // The assignment happens only once the whole element is built, so an exception on the way
        // leaves the previous one in place.
        lastConfig_ = buildConfigFromDevice();
        return true;
    } catch (...) {
        // The element kept before stands in for the board.
        return false;
    }
}

std::unique_ptr<TiXmlElement> CTriggerBoard::buildConfigFromDevice() const {
    auto device = std::make_unique<TiXmlElement>("Device");
    device->SetAttribute("Number", getIniIndex() + 1);
    device->SetAttribute("Name", xmlSafeText(getName()));
    device->SetAttribute("Serial", xmlSafeText(getBoardSerial()));
    device->SetAttribute("Firmware", xmlSafeText(getFirmware()));
    device->SetAttribute("Button", getCount(IoButtons) != 0 ? 1 : 0);
    device->SetAttribute("PowerSupply", getCount(IoPsAlarms) != 0 ? 1 : 0);

    auto* trigger = new TiXmlElement("Trigger");
    trigger->SetAttribute("Inputs", static_cast<int>(getCount(IoInputs)));
    trigger->SetAttribute("Outputs", static_cast<int>(getCount(IoOutputs)));
    for (size_t i = 0; i < inputNames_.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        auto* input = new TiXmlElement("Input");
        input->SetAttribute("Number", static_cast<int>(i));
        input->SetAttribute("Name", xmlSafeText(inputNames_[i]));
        // The inverse of applyPoints: normal state 0 is written as 1, and reading that 1 back sets
        // normal state 0. Changing one side alone would flip polarities on each save and load.
        input->SetAttribute("NormallyClosed", getNormalState(IoInputs, index) == 0 ? 1 : 0);
        trigger->LinkEndChild(input);
    }
    for (size_t i = 0; i < outputNames_.size(); ++i) {
        const auto index = static_cast<uint32_t>(i);
        auto* output = new TiXmlElement("Output");
        output->SetAttribute("Number", static_cast<int>(i));
        output->SetAttribute("Name", xmlSafeText(outputNames_[i]));
        output->SetAttribute("NormallyLow", getNormalState(IoOutputs, index) == 0 ? 1 : 0);
        output->SetAttribute("Relay", isRelay(index) ? 1 : 0);
        trigger->LinkEndChild(output);
    }
    device->LinkEndChild(trigger);
    // With no port names the "PoE" element is left out altogether rather than written empty.
    if (portNames_.empty()) {
        return device;
    }

    auto* poe = new TiXmlElement("PoE");
    if (getCount(IoPoeMaxPower) != 0) {
        const auto maxPower = static_cast<uint32_t>(getValue(IoPoeMaxPower, 0));
        poe->SetAttribute("MaxPower", static_cast<int>(maxPower * 1000u));
    }
    for (size_t i = 0; i < portNames_.size(); ++i) {
        auto* port = new TiXmlElement("Port");
        port->SetAttribute("Number", static_cast<int>(i));
        port->SetAttribute("Name", xmlSafeText(portNames_[i]));
        const std::string mac = portMacAddress(static_cast<int32_t>(i));
        if (!mac.empty()) {
            port->SetAttribute("MACAddress", xmlSafeText(mac));
        }
        poe->LinkEndChild(port);
    }
    device->LinkEndChild(poe);
    return device;
}

// The first 11 of the last 12 serial characters are copied in upper case, and the last digit is
// computed from the port. A final '0' gives the port itself, any other character the port plus 8:
// for a serial ending in "a8", port 0 gives "A8" and port 3 gives 11, so "AB". The sum must stay
// at 15 or below to be one hex digit.
std::string CTriggerBoard::portMacAddress(int32_t port) const {
    const std::string& serial = getBoardSerial();
    if (serial.size() < 12) {
        return std::string();
    }
    const std::string c = serial.substr(serial.size() - 12);
    std::string mac;
    for (size_t k = 0; k < 5; ++k) {
        mac += upperC(c[2 * k]);
        mac += upperC(c[2 * k + 1]);
        mac += '-';
    }
    mac += upperC(c[10]);
    const int32_t v = c[11] == '0' ? port : port + 8;
    mac += static_cast<char>(v <= 9 ? '0' + v : 'A' + (v - 10));
    return mac;
}

int32_t CTriggerBoard::getBoardNumber() const {
    // A device that is not open has INI index -1, which would make the number 0, so a
    // placeholder's number comes from its element instead.
    if (!savedConfig_) {
        return getIniIndex() + 1;
    }
    int number = 0;
    return savedConfig_->QueryIntAttribute("Number", &number) == TIXML_SUCCESS ? number : 0;
}

}  // namespace korvel
