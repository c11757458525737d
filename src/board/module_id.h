// The plug-in's module identifier: in every request to the host, in Load's output record
// and in the "ID" of every "Devices", "Watchdogs" and "Module" element.
#pragma once

#include <cstdint>

namespace korvel {

constexpr uint32_t kModuleId = 0x430000;  // 4390912

}  // namespace korvel
