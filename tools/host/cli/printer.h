// Prints what the plug-in sends to the host, and the tool's own notes, for people.
// Any thread may print; lines never interleave.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "base/mutex.h"
#include "service_recorder.h"

namespace korvel::host {

class RequestPrinter final {
  public:
    // Requests and notes go to `out`, errors to `err`.
    RequestPrinter(std::ostream& out, std::ostream& err, bool indent, bool heartbeats);

    // Log lines, documents (raw, or indented) and, if asked for, heartbeats; level
    // queries are not shown.
    void print(const HostRequestRecord& request) EXCLUDES(mutex_);
    // A line of the tool's own, time-stamped like the requests.
    void note(const std::string& text) EXCLUDES(mutex_);
    // "error: TEXT", time-stamped, on the error stream.
    void error(const std::string& text) EXCLUDES(mutex_);
    // Text that is no request, as it is (help), flushed.
    void plain(const std::string& text) EXCLUDES(mutex_);
    // A line editor shows this prompt: each line printed clears it first and shows it
    // again after.
    void setPrompt(const std::string& prompt) EXCLUDES(mutex_);

  private:
    enum class Stream { Out, Err };
    std::string stamp(std::chrono::steady_clock::time_point time) const;
    void emit(Stream stream, const std::string& text) EXCLUDES(mutex_);

    Mutex mutex_;
    std::ostream* const out_ PT_GUARDED_BY(mutex_);
    std::ostream* const err_ PT_GUARDED_BY(mutex_);
    const bool indent_;
    const bool heartbeats_;
    std::string prompt_ GUARDED_BY(mutex_);
    const std::chrono::steady_clock::time_point start_;
};

// The document re-printed with indentation; the text itself when it does not parse.
std::string indentDocument(const std::string& text);

}  // namespace korvel::host
