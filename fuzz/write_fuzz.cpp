// libFuzzer target: any bytes as a host command document through Write, on the opened
// plug-in with two boards on the simulated bus; the orders run on the event loop before
// the next input. An input starting with byte 1 goes as a watchdog answer instead.
#include <cstddef>
#include <cstdint>

#include "fuzz_plugin.h"
#include "host/host_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvel::fuzz::startPlugin();
    const bool watchdog = size > 0 && data[0] == 1;
    korvel::fuzz::writeToPlugin(data, size,
                                watchdog ? korvel::kServiceHeartbeat : korvel::kServiceEvent,
                                korvel::kModuleId);
    korvel::fuzz::settleEventLoop();
    return 0;
}
