/*
 * Formats requests and notes as time-stamped lines and writes them around a prompt that a line
 * editor may have on the screen. print, note and error build their text without a lock and pass it
 * to emit, which clears the prompt, writes the line and asks the editor to redraw, all under
 * mutex_. After the output step, print records the request's sequence number under doneMutex_,
 * where waitPrinted looks for it.
 */
#include "cli/printer.h"

#include <cstdio>
#include <utility>

#include <tinyxml2.h>

namespace korvel::host {

RequestPrinter::RequestPrinter(std::ostream& out, std::ostream& err, bool indent, bool heartbeats)
    : out_(&out),
      err_(&err),
      indent_(indent),
      heartbeats_(heartbeats),
      start_(std::chrono::steady_clock::now()) {}

void RequestPrinter::print(const HostRequestRecord& request) {
    const std::string when = stamp(request.time);
    if (request.isLogText()) {
        std::string text = request.text();
        // emit ends the line itself, so line ends at the tail of the log text would show as blank
        // lines. Those inside the text stay.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        emit(Stream::Out, when + " log " + std::to_string(request.level) + ": " + text);
    } else if (request.isDocument()) {
        const std::string text = indent_ ? "\n" + indentDocument(request.data) : request.data;
        emit(Stream::Out,
             when + " document service " + std::to_string(request.service) + ": " + text);
    } else if (request.isHeartbeat()) {
        if (heartbeats_) {
            emit(Stream::Out, when + " heartbeat");
        }
    } else if (!request.isLogQuery()) {
        emit(Stream::Out, when + " request service " + std::to_string(request.service) + " code " +
                              std::to_string(request.code) + ": " + request.text());
    }
    // Reached for requests that print nothing too, such as level queries, so a waiter for one of
    // them does not run into its timeout. It comes after emit, which has released mutex_ by then,
    // so a recorded number means the line is out.
    MutexLock lock(doneMutex_);
    printed_.insert(request.sequence);
    constexpr size_t kRemembered = 4096;  // a waiter looks for a request that just arrived
    // The set is ordered, so the lowest sequence numbers go first: with 1 to 4097 recorded, 1 is
    // dropped. waitPrinted can no longer find a dropped number.
    while (printed_.size() > kRemembered) {
        printed_.erase(printed_.begin());
    }
    done_.notifyAll();
}

bool RequestPrinter::waitPrinted(uint64_t sequence, std::chrono::milliseconds timeout) {
    // One fixed deadline for the whole wait, so wake-ups for other requests do not extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(doneMutex_);
    while (printed_.count(sequence) == 0) {
        if (!done_.waitUntil(lock, deadline)) {
            // A last look, in case the number was recorded just as the time ran out.
            return printed_.count(sequence) != 0;
        }
    }
    return true;
}

void RequestPrinter::note(const std::string& text) {
    emit(Stream::Out, stamp(std::chrono::steady_clock::now()) + " " + text);
}

void RequestPrinter::error(const std::string& text) {
    emit(Stream::Err, stamp(std::chrono::steady_clock::now()) + " error: " + text);
}

// Seconds since the printer was made, padded to nine characters so that lines align: 12.3456 gives
// "[   12.346]".
std::string RequestPrinter::stamp(std::chrono::steady_clock::time_point time) const {
    const double seconds = std::chrono::duration<double>(time - start_).count();
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "[%9.3f]", seconds);
    return buffer;
}

void RequestPrinter::plain(const std::string& text) {
    MutexLock lock(mutex_);
    clearPromptLine();
    *out_ << text << std::flush;
    if (redraw_) {
        redraw_();
    }
}

void RequestPrinter::setEditor(std::function<void()> redraw) {
    MutexLock lock(mutex_);
    redraw_ = std::move(redraw);
    // The new editor has drawn nothing yet, so there is no prompt line to clear.
    promptShown_ = false;
}

void RequestPrinter::editorDraws(const std::function<bool(bool promptShown)>& draw) {
    MutexLock lock(mutex_);
    // The only place where promptShown_ can become true. After a printed line it stays false until
    // the editor draws through here, so further lines in between erase nothing.
    promptShown_ = draw(promptShown_);
}

void RequestPrinter::clearPromptLine() {
    // The erase goes to out_ even when the line that follows goes to err_; the flush gets it to
    // the terminal before that other stream writes.
    if (redraw_ && promptShown_) {
        // Over the prompt line; the line being typed stays in the editor, which draws it
        // again below. Without a prompt the cursor is at the start of a line already.
        *out_ << "\r\033[K" << std::flush;
        promptShown_ = false;
    }
}

void RequestPrinter::emit(Stream stream, const std::string& text) {
    MutexLock lock(mutex_);
    clearPromptLine();
    (stream == Stream::Out ? *out_ : *err_) << text << std::endl;
    if (redraw_) {
        redraw_();
    }
}

std::string indentDocument(const std::string& text) {
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
        return text;
    }
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    std::string printed = printer.CStr();
    // The printer ends its output with a line end, and emit adds one of its own.
    while (!printed.empty() && printed.back() == '\n') {
        printed.pop_back();
    }
    return printed;
}

}  // namespace korvel::host
