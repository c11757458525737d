#include "host/host_service.h"

#include <cstdio>
#include <vector>

#include "host/host_records.h"
#include "host/plugin_state.h"

namespace korvel {
namespace {

constexpr int kLogBufferSize = 512;

HostRequest makeRequest(uint32_t service, uint32_t code) {
    HostRequest request;
    request.service = service;
    request.code = code;
    return request;
}

// The host's threshold; the callback's own result carries no meaning here.
int32_t queryLogThreshold(HostServiceCallback callback) {
    HostRequest request = makeRequest(kServiceLog, kCodeLogLevelQuery);
    HostReply reply;
    callback(&request, &reply);
    return reply.result;
}

void sendLogText(HostServiceCallback callback, int32_t level, const char* text, uint32_t length) {
    HostRequest request = makeRequest(kServiceLog, kCodeLogText);
    request.level = level;
    request.data = text;
    request.dataLength = length;
    HostReply reply;
    callback(&request, &reply);
}

// Sends a request without data and logs a failure the host reports.
void sendChecked(HostRequest& request) {
    HostServiceCallback callback = pluginState().callback.load();
    if (callback == nullptr) {
        return;
    }
    HostReply reply;
    const int32_t result = callback(&request, &reply);
    if (result != 0 || reply.result != 0) {
        logMessage(0, "Korvel: event ret %d error code %d", result, reply.result);
    }
}

void formatAndSend(HostServiceCallback callback, int32_t level, const char* format, va_list args) {
    char buffer[kLogBufferSize];
    va_list first;
    va_copy(first, args);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, first);
    va_end(first);
    if (length <= 0) {
        return;
    }
    if (length < kLogBufferSize || level != 0) {
        // vsnprintf has already cut a long line to 511 characters and its zero.
        const uint32_t sent = length < kLogBufferSize ? length + 1 : kLogBufferSize;
        sendLogText(callback, level, buffer, sent);
        return;
    }
    // Level 0 lines are sent whole.
    std::vector<char> whole(static_cast<size_t>(length) + 1);
    va_list second;
    va_copy(second, args);
    const int again = std::vsnprintf(whole.data(), whole.size(), format, second);
    va_end(second);
    if (again != length) {
        return;
    }
    sendLogText(callback, level, whole.data(), static_cast<uint32_t>(whole.size()));
}

}  // namespace

void logMessageV(int32_t level, const char* format, va_list args) noexcept {
    HostServiceCallback callback = pluginState().callback.load();
    if (callback == nullptr) {
        return;
    }
    try {
        const int32_t threshold = queryLogThreshold(callback);
        if (threshold != -1 && threshold > level) {
            return;
        }
        formatAndSend(callback, level, format, args);
    } catch (...) {
        // A log line that cannot be sent is dropped; there is nowhere else to report it.
    }
}

void logMessage(int32_t level, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    logMessageV(level, format, args);
    va_end(args);
}

void postDocument(const std::string& text, uint32_t service) {
    HostRequest request = makeRequest(service, kCodeDocument);
    request.data = text.c_str();
    request.dataLength = static_cast<uint32_t>(text.size());
    sendChecked(request);
}

void sendHeartbeat() {
    HostRequest request = makeRequest(kServiceHeartbeat, kCodeHeartbeat);
    sendChecked(request);
}

}  // namespace korvel
