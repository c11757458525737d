// The plug-in's side of the host service callback: log lines, documents and heartbeats.
// Any thread may call these; nothing is sent before Load has stored the callback.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace korvel {

// Asks the host for its threshold, then sends the formatted line unless the threshold
// (other than -1) is above the level. Lines of 512 characters or more are cut to 511,
// except at level 0. Never throws: it also reports failures of everything else.
void logMessage(int32_t level, const char* format, ...) noexcept
    __attribute__((format(printf, 2, 3)));
void logMessageV(int32_t level, const char* format, va_list args) noexcept;

// Sends an XML document (length without terminator) under the given service. A failure
// reported by the host is logged at level 0. Exceptions of the callback pass through.
void postDocument(const std::string& text, uint32_t service);

void sendHeartbeat();

}  // namespace korvel
