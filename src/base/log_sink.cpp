#include "base/log_sink.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/log_text.h"

namespace korvel {

namespace {

std::atomic<LogSink> g_sink{nullptr};

}  // namespace

void setLogSink(LogSink sink) noexcept {
    g_sink.store(sink);
}

void logLine(int32_t level, const char* format, ...) noexcept {
    const LogSink sink = g_sink.load();
    if (sink == nullptr) {
        return;
    }
    // The host cuts longer lines anyway.
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    try {
        const size_t length = std::strlen(format);
        const bool lineFeedEnds = length > 0 && format[length - 1] == '\n';
        sink(level, loggableLine(text, lineFeedEnds).c_str());
    } catch (...) {
        // Out of memory: the line is dropped rather than sent raw.
    }
}

}  // namespace korvel
