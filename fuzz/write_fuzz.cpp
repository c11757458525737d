// libFuzzer target: any bytes as a host command document through Write, on the opened
// plug-in with two boards on the simulated bus; the orders run on the event loop before
// the next input. An input starting with byte 1 goes as a watchdog answer instead.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_plugin.h"
#include "host/host_records.h"

namespace {

// Disks with RAID ports, as a recorder hands them over before its commands: without
// them a disk alarm lights no LED.
void handOverDisks() {
    static const bool handed = [] {
        const char* storage =
            "<Kalo><Storage><Disk Name=\"md0\" RaidPort=\"0\"/><Disk Name=\"sda\" "
            "RaidPort=\"1\"/><Disk Name=\"sdb\" RaidPort=\"2\"/><Disk Name=\"sdc\" "
            "RaidPort=\"3\"/></Storage></Kalo>";
        korvel::fuzz::ioctlToPlugin(korvel::kIoctlStorageDocument,
                                    reinterpret_cast<const uint8_t*>(storage),
                                    std::strlen(storage));
        korvel::fuzz::settleEventLoop();
        return true;
    }();
    (void)handed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvel::fuzz::startPlugin();
    handOverDisks();
    const bool watchdog = size > 0 && data[0] == 1;
    korvel::fuzz::writeToPlugin(data, size,
                                watchdog ? korvel::kServiceHeartbeat : korvel::kServiceEvent,
                                korvel::kModuleId);
    korvel::fuzz::settleEventLoop();
    return 0;
}
