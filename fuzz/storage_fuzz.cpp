// libFuzzer target: any bytes as a storage document through IOCTL code 2, on the opened
// plug-in with two boards on the simulated bus; the configuration load it posts runs
// before the next input.
#include <cstddef>
#include <cstdint>

#include "fuzz_plugin.h"
#include "host/host_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvel::fuzz::startPlugin();
    korvel::fuzz::ioctlToPlugin(korvel::kIoctlStorageDocument, data, size);
    korvel::fuzz::settleEventLoop();
    return 0;
}
