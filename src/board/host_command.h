// The host command document and the output event document: the records a host command
// parses into, the parser, and the printer of the output event document. Pure.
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

// Never fails: malformed text gives an empty command. `text` need not be terminated.
HostCommand parseHostCommand(const char* text, size_t length);

// The output event document for one switched output, printed compactly by tinyxml2.
std::string buildTriggerEventXml(const TriggerEvent& event);

}  // namespace korvel
