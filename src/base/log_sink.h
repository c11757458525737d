// Log lines from the layers below the host. They know nothing of the host service
// callback: the host side installs a sink at Load and removes it at Unload; without one,
// lines are dropped. Tests install their own to see the lines.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace korvel {

// Receives one formatted line; must not throw, may be called on any thread.
using LogSink = void (*)(int32_t level, const char* text);

// Replaces the sink (null removes it). A line being logged meanwhile goes to the old one.
void setLogSink(LogSink sink) noexcept;

// Formats and hands the line to the sink. Never throws.
void logLine(int32_t level, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace korvel
