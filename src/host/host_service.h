// The plug-in's side of the host service callback: log lines, documents and heartbeats.
// Any thread may call these; nothing is sent before Load has stored the callback.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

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
// The same for a sender with nowhere to pass an exception to: a callback that throws
// loses this document, as a failed send does.
void postDocumentOrDrop(const std::string& text, uint32_t service) noexcept;

void sendHeartbeat();

// While one exists on a thread, the log lines and documents of that thread are held
// back, in order, and sent when the outermost one ends. A thread that holds a lock which
// the host's own calls take (the registry) must not call the host meanwhile: the host
// may call Write from inside its callback. Nested ones add to the outermost.
class HostOutbox final {
  public:
    HostOutbox();
    ~HostOutbox();  // the outermost sends what was held back; exceptions are dropped
    HostOutbox(const HostOutbox&) = delete;
    HostOutbox& operator=(const HostOutbox&) = delete;

    struct Held {
        bool isLog = false;
        int32_t level = 0;     // log lines
        uint32_t service = 0;  // documents
        std::string text;
    };

  private:
    std::vector<Held> held_;
    bool outermost_ = false;
};

}  // namespace korvel
