// Lines from a file descriptor (stdin or a script) that a wake-up descriptor can cut
// short: the command loop blocks here and still hears of Ctrl-C.
#pragma once

#include <string>

namespace korvel::host {

class LineReader final {
  public:
    enum class Result { Line, End, Woken };

    // Reads `fd` (not owned); `wakeFd` readable ends the wait.
    LineReader(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

    // The next line without its newline; a last line without one counts as a line.
    Result next(std::string& line);

  private:
    int fd_;
    int wakeFd_;
    std::string buffered_;
    bool ended_ = false;
};

}  // namespace korvel::host
