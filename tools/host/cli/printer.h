// Prints what the plug-in sends to the host, and the tool's own notes, for people.
// Any thread may print; lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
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
    void print(const HostRequestRecord& request) EXCLUDES(mutex_, doneMutex_);
    // Until the request with this sequence number has been through print, so that what a
    // script prints after a wait comes after the line it waited for; false after `timeout`.
    bool waitPrinted(uint64_t sequence, std::chrono::milliseconds timeout) EXCLUDES(doneMutex_);
    // A line of the tool's own, time-stamped like the requests.
    void note(const std::string& text) EXCLUDES(mutex_);
    // "error: TEXT", time-stamped, on the error stream.
    void error(const std::string& text) EXCLUDES(mutex_);
    // Text that is no request, as it is (help), flushed.
    void plain(const std::string& text) EXCLUDES(mutex_);
    // A line editor shows a prompt: a line printed over the prompt clears it first, and
    // `redraw` (called with the printer's lock held; it must not print) has the editor
    // draw the prompt and the typed text again below. Empty: no editor (any more).
    void setEditor(std::function<void()> redraw) EXCLUDES(mutex_);
    // The editor's own drawing (prompt, echo, redraw), under the printer's lock so that
    // it never lands inside a printed line. `draw` gets whether the prompt is on the
    // screen now and returns whether it is afterwards.
    void editorDraws(const std::function<bool(bool promptShown)>& draw) EXCLUDES(mutex_);

  private:
    enum class Stream { Out, Err };
    std::string stamp(std::chrono::steady_clock::time_point time) const;
    void emit(Stream stream, const std::string& text) EXCLUDES(mutex_);
    void clearPromptLine() REQUIRES(mutex_);

    Mutex mutex_;
    std::ostream* const out_ PT_GUARDED_BY(mutex_);
    std::ostream* const err_ PT_GUARDED_BY(mutex_);
    const bool indent_;
    const bool heartbeats_;
    std::function<void()> redraw_ GUARDED_BY(mutex_);
    bool promptShown_ GUARDED_BY(mutex_) = false;  // the editor's line is on the screen
    // Taken alone, never with mutex_.
    Mutex doneMutex_;
    CondVar done_;
    std::set<uint64_t> printed_ GUARDED_BY(doneMutex_);  // the most recent sequence numbers
    const std::chrono::steady_clock::time_point start_;
};

// The document re-printed with indentation; the text itself when it does not parse.
std::string indentDocument(const std::string& text);

}  // namespace korvel::host
