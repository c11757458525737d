// libFuzzer target: the host command parser on arbitrary bytes, and the output event
// printer on whatever orders come out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "board/host_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const korvel::HostCommand command =
        korvel::parseHostCommand(reinterpret_cast<const char*>(data), size);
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
