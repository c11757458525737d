// Lines from a file descriptor (stdin or a script) that a wake-up descriptor can cut
// short: the command loop blocks here and still hears of Ctrl-C. On a terminal the lines
// are edited with libedit, with a prompt and history.
#pragma once

#include <functional>
#include <string>

#include "cli/printer.h"

namespace korvel::host {

class LineReader final {
  public:
    enum class Result { Line, End, Woken };

    // Reads `fd` (not owned); `wakeFd` readable ends the wait. With `prompt`, lines are
    // edited (fd must be the terminal on stdin) and kept in a history; the editor draws
    // under `printer`'s lock, so that its prompt and the printed lines never mix.
    LineReader(int fd, int wakeFd, const char* prompt = nullptr, RequestPrinter* printer = nullptr);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its newline; a last line without one counts as a line.
    Result next(std::string& line);
    bool editing() const { return editing_; }
    // From any thread, after other output went over the prompt line: the reader draws
    // the prompt and the line being typed again below it, on its own thread, once it
    // waits for keys again (libedit is not thread-safe).
    void requestRedraw();

  private:
    Result nextRaw(std::string& line);
    Result nextEdited(std::string& line);
    void draw(const std::function<bool(bool promptShown)>& how);

    int fd_;
    int wakeFd_;
    RequestPrinter* printer_;
    bool editing_ = false;
    std::string prompt_;
    bool lineTaken_ = true;  // libedit left the terminal as it was for the command (or
                             // has not drawn its prompt yet)
    int redrawFds_[2] = {-1, -1};
    std::string buffered_;
    bool ended_ = false;
};

}  // namespace korvel::host
