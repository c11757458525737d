// Prints what the plug-in sends to the host, and the tool's own notes, for people.
// Any thread may print; lines never interleave.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string>

#include "service_recorder.h"

namespace korvel::host {

class RequestPrinter {
  public:
    RequestPrinter(std::ostream& out, bool indent, bool heartbeats);

    // Log lines, documents (raw, or indented) and, if asked for, heartbeats; level
    // queries are not shown.
    void print(const HostRequestRecord& request);
    // A line of the tool's own, time-stamped like the requests.
    void note(const std::string& text);

  private:
    std::string stamp(std::chrono::steady_clock::time_point time) const;
    void emit(const std::string& text);

    std::mutex mutex_;  // guards out_
    std::ostream& out_;
    const bool indent_;
    const bool heartbeats_;
    const std::chrono::steady_clock::time_point start_;
};

// The document re-printed with indentation; the text itself when it does not parse.
std::string indentDocument(const std::string& text);

}  // namespace korvel::host
