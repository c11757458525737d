// libFuzzer target: the host command parser on arbitrary bytes, and the output event
// printer on whatever orders come out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "board/host_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvel::HostCommandSkips skips;
    const korvel::HostCommand command =
        korvel::parseHostCommand(reinterpret_cast<const char*>(data), size, &skips);
    if (command.outputs.size() > static_cast<size_t>(skips.outputsNamed) ||
        command.disks.size() > static_cast<size_t>(skips.disksNamed)) {
        abort();  // the parser took more than it counted
    }
    for (const korvel::TriggerEvent& event : command.outputs) {
        if (event.alarm > 1 || event.isInput != 0) {
            abort();  // flags are 0 or 1, and the host only orders outputs
        }
        if (korvel::buildTriggerEventXml(event).empty()) {
            abort();
        }
    }
    for (const korvel::DiskAlarm& disk : command.disks) {
        if (disk.alarm > 1) {
            abort();
        }
    }
    return 0;
}
