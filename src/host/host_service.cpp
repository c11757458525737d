#include "host/host_service.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log_text.h"
#include "host/host_records.h"
#include "host/plugin_state.h"

namespace korvel {
namespace {

constexpr size_t kLogBufferSize = 512;

using HeldList = std::vector<HostOutbox::Held>;

// The outbox of each thread while one exists, under a pthread key, not in a thread_local:
// the first use of a loaded library's thread_local on a thread allocates its block there,
// and a board's API thread, which logs and posts through here, must never call malloc or
// free (glibc would give it an arena of its own). The key is made when the library loads.
class OutboxKey final {
  public:
    OutboxKey() : made_(pthread_key_create(&key_, nullptr) == 0) {}
    ~OutboxKey() {
        if (made_) {
            pthread_key_delete(key_);
        }
    }
    OutboxKey(const OutboxKey&) = delete;
    OutboxKey& operator=(const OutboxKey&) = delete;

    HeldList* get() const {
        return made_ ? static_cast<HeldList*>(pthread_getspecific(key_)) : fallback();
    }
    // False when the system could not store it (no memory for the thread's key block).
    bool set(HeldList* outbox) {
        if (!made_) {
            fallback() = outbox;
            return true;
        }
        return pthread_setspecific(key_, outbox) == 0;
    }

  private:
    // Only when the process had no key left to give.
    static HeldList*& fallback() {
        static thread_local HeldList* outbox = nullptr;
        return outbox;
    }

    pthread_key_t key_{};
    bool made_;
};

OutboxKey g_outboxKey;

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

// Sends a request and logs a failure the host reports.
void sendChecked(HostRequest& request) {
    HostServiceCallback callback = g_plugin.callback.load();
    if (callback == nullptr) {
        return;
    }
    HostReply reply;
    const int32_t result = callback(&request, &reply);
    if (result != 0 || reply.result != 0) {
        logMessage(0, "Korvel: event ret %d error code %d", result, reply.result);
    }
}

// The formatted line, formatted once: in `stack` when it fits, otherwise formatted again
// into `heap`, at its size. Empty when formatting fails or gives nothing.
std::string_view formatLine(char (&stack)[kLogBufferSize], std::vector<char>& heap,
                            const char* format, va_list args) {
    // Each pass on a copy of its own, both made from the untouched list.
    va_list first;
    va_copy(first, args);
    const int length = std::vsnprintf(stack, kLogBufferSize, format, first);
    va_end(first);
    if (length <= 0) {
        stack[0] = '\0';
        return {stack, 0};
    }
    const auto size = static_cast<size_t>(length);
    if (size < kLogBufferSize) {
        return {stack, size};
    }
    heap.resize(size + 1);
    va_list second;
    va_copy(second, args);
    const int again = std::vsnprintf(heap.data(), heap.size(), format, second);
    va_end(second);
    if (again <= 0) {
        stack[0] = '\0';
        return {stack, 0};
    }
    // An argument that changed meanwhile: what the second pass wrote, terminated.
    return {heap.data(), std::min(size, static_cast<size_t>(again))};
}

// Threshold query, then the line: cut to 511 characters and its zero unless at level 0.
// `text` is terminated at `length`.
void deliverLog(int32_t level, const char* text, size_t length) {
    HostServiceCallback callback = g_plugin.callback.load();
    if (callback == nullptr) {
        return;
    }
    const int32_t threshold = queryLogThreshold(callback);
    if ((threshold != -1 && threshold > level) || length == 0) {
        return;
    }
    if (length < kLogBufferSize || level == 0) {
        sendLogText(callback, level, text, static_cast<uint32_t>(length + 1));
        return;
    }
    const std::string cut(text, kLogBufferSize - 1);
    sendLogText(callback, level, cut.c_str(), static_cast<uint32_t>(kLogBufferSize));
}

void deliverLog(int32_t level, const std::string& text) {
    deliverLog(level, text.c_str(), text.size());
}

void deliverDocument(const std::string& text, uint32_t service) {
    HostRequest request = makeRequest(service, kCodeDocument);
    request.data = text.c_str();
    request.dataLength = static_cast<uint32_t>(text.size());
    sendChecked(request);
}

}  // namespace

void logMessageV(int32_t level, const char* formatText, va_list args) noexcept {
    if (g_plugin.callback.load() == nullptr) {
        return;
    }
    try {
        // Every line passes here: names and texts from outside are made harmless once.
        const size_t formatLength = std::strlen(formatText);
        const bool endsInLineFeed = formatLength > 0 && formatText[formatLength - 1] == '\n';
        char stack[kLogBufferSize];
        std::vector<char> heap;
        const std::string_view line = formatLine(stack, heap, formatText, args);
        HeldList* const outbox = g_outboxKey.get();
        if (outbox == nullptr && isLoggableAsIs(line, endsInLineFeed)) {
            // A clean line goes from where it was formatted: one that fits the stack
            // allocates nothing (an API thread's line). An empty one still asks the threshold.
            deliverLog(level, line.data(), line.size());
            return;
        }
        std::string text = loggableLine(line, endsInLineFeed);
        if (outbox != nullptr) {
            outbox->push_back({true, level, 0, std::move(text)});
            return;
        }
        deliverLog(level, text);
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
    if (HeldList* const outbox = g_outboxKey.get()) {
        outbox->push_back({false, 0, service, text});
        return;
    }
    deliverDocument(text, service);
}

void postDocumentOrDrop(const std::string& text, uint32_t service) noexcept {
    try {
        postDocument(text, service);
    } catch (...) {
        // The host threw from its callback; nothing else is lost.
    }
}

void sendHeartbeat() {
    HostRequest request = makeRequest(kServiceHeartbeat, kCodeHeartbeat);
    sendChecked(request);
}

HostOutbox::HostOutbox() {
    if (g_outboxKey.get() == nullptr) {
        outermost_ = g_outboxKey.set(&held_);  // else everything goes out at once
    }
}

HostOutbox::~HostOutbox() {
    if (!outermost_) {
        return;
    }
    g_outboxKey.set(nullptr);
    for (const Held& held : held_) {
        try {
            if (held.isLog) {
                deliverLog(held.level, held.text);
            } else {
                deliverDocument(held.text, held.service);
            }
        } catch (...) {
            // The host threw from its callback: this request is lost, the others go on.
        }
    }
}

}  // namespace korvel
