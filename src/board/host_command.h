// The host command document and the output event document: the records a host command
// parses into, the parser, and the printer of the output event document. Pure: the
// parser keeps a document to parse into, and the last text parsed into it until
// releaseParsedText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvel {

// One switching order for an output (also the report of a switched output).
struct TriggerEvent {
    uint8_t isInput = 0;  // names the element "Input" instead of "Output" when printed
    int32_t device = 0;   // board number as the host sees it
    int32_t index = 0;    // output number, 0-based
    int32_t time = 0;     // seconds since 1970 UTC
    int32_t milliseconds = 0;
    uint8_t alarm = 0;    // 1 switches on, 0 lets go
    int32_t action = -1;  // host action identifier; -1 when none
};

struct PortReset {
    int32_t device = 0;
    int32_t port = 0;
};

struct DiskAlarm {
    std::string name;
    uint8_t alarm = 0;
};

struct HostCommand {
    uint8_t poll = 0;
    std::vector<TriggerEvent> outputs;
    std::vector<PortReset> resets;
    std::vector<DiskAlarm> disks;
};

// What a parse could not take, in document order, for the log: the parser is the one
// place that knows the document's rules.
struct HostCommandSkips {
    enum class Refusal : uint8_t {
        none,
        empty,        // no text, or no length
        malformed,    // `detail` holds the XML library's reason
        noElement,    // parsed, but no root element
        nothingOurs,  // no "Devices" with the module identifier and no "Storage"; `detail`
                      // holds the root's name
    };
    enum class Kind : uint8_t {
        device,  // a "Device" without an integer "Number"
        port,    // a PoE "Port" of board `board` without integer "Number" and "Reset"
    };
    struct Element {
        Kind kind = Kind::device;
        int line = 0;
        int32_t board = 0;
    };
    Refusal refusal = Refusal::none;
    std::string detail;
    std::vector<Element> elements;
    int outputsNamed = 0;  // "Output" elements of numbered boards; those not taken were skipped
    int disksNamed = 0;    // "Disk" elements; likewise
};

// Never fails: malformed text gives an empty command. `text` need not be terminated.
// With `skips`, says what was not taken and why.
HostCommand parseHostCommand(const char* text, size_t length, HostCommandSkips* skips = nullptr);

// Clears the tree the last parse left in the parser's kept document: the host's text goes.
// The next parse would clear it first; calling this once the orders are applied takes that
// off the next order's way.
void releaseParsedText();

// The output event document for one switched output, printed compactly by tinyxml2.
std::string buildTriggerEventXml(const TriggerEvent& event);

}  // namespace korvel
