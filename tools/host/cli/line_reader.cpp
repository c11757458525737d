#include "cli/line_reader.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace korvel::host {

namespace {

// The line libedit's callback handed over: it has no user pointer, and one terminal
// has one reader.
std::optional<std::string> completed;
bool endOfInput = false;

// libedit passes null at end of input, otherwise a malloc'ed line that is freed here once copied.
// Empty lines stay out of the history but are still delivered.
void takeLine(char* line) {
    if (line == nullptr) {
        endOfInput = true;
        return;
    }
    if (*line != '\0') {
        add_history(line);
    }
    completed = line;
    std::free(line);
}

// Empty when HOME is unset; the callers then skip loading and saving the history.
std::string historyPath() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) + "/.korvel-host_history" : std::string();
}

}  // namespace

LineReader::LineReader(int fd, int wakeFd, const char* prompt, RequestPrinter* printer)
    : fd_(fd), wakeFd_(wakeFd), printer_(printer) {
    if (prompt == nullptr || fd != STDIN_FILENO || ::isatty(fd) == 0) {
        return;
    }
    if (::pipe2(redrawFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    editing_ = true;
    prompt_ = prompt;
    using_history();
    stifle_history(1000);
    const std::string path = historyPath();
    if (!path.empty()) {
        read_history(path.c_str());
    }
    // The prompt comes with the first wait for a line.
}

LineReader::~LineReader() {
    if (!editing_) {
        return;
    }
    rl_callback_handler_remove();
    const std::string path = historyPath();
    if (!path.empty()) {
        write_history(path.c_str());
    }
    ::close(redrawFds_[0]);
    ::close(redrawFds_[1]);
}

void LineReader::requestRedraw() {
    if (editing_) {
        // A full pipe already holds a request.
        [[maybe_unused]] const ssize_t n = ::write(redrawFds_[1], "r", 1);
    }
}

LineReader::Result LineReader::next(std::string& line) {
    return editing_ ? nextEdited(line) : nextRaw(line);
}

void LineReader::draw(const std::function<bool(bool promptShown)>& how) {
    if (printer_ != nullptr) {
        printer_->editorDraws(how);
    } else {
        how(true);
    }
}

LineReader::Result LineReader::nextEdited(std::string& line) {
    if (lineTaken_) {
        // After a line libedit hands the terminal back in cooked mode and draws no prompt:
        // without this the next keys would wait in the kernel's line buffer, unedited,
        // until Enter. It draws the prompt, which a redraw asked for meanwhile would
        // draw a second time.
        draw([this](bool) {
            rl_callback_handler_install(prompt_.c_str(), takeLine);
            return true;
        });
        lineTaken_ = false;
    }
    for (;;) {
        if (completed) {
            line = *completed;
            completed.reset();
            lineTaken_ = true;
            return Result::Line;
        }
        if (endOfInput) {
            return Result::End;
        }
        pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {redrawFds_[0], POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::End;
        }
        if (fds[1].revents != 0) {
            return Result::Woken;
        }
        if (fds[2].revents != 0) {
            char drained[64];
            while (::read(redrawFds_[0], drained, sizeof drained) > 0) {
            }
            // The printer left the cursor at the start of a fresh line; a prompt drawn
            // since is not drawn again.
            draw([](bool promptShown) {
                if (!promptShown) {
                    rl_forced_update_display();
                }
                return true;
            });
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            endOfInput = true;
            continue;
        }
        // A line completed here leaves the cursor below it, with no prompt.
        draw([](bool) {
            rl_callback_read_char();
            return !completed && !endOfInput;
        });
    }
}

LineReader::Result LineReader::nextRaw(std::string& line) {
    for (;;) {
        // One read may bring several lines, and those are handed out before the descriptors are
        // polled again. Input "a\nb" gives "a" first; "b" stays buffered until a newline or the
        // end arrives.
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return Result::Line;
        }
        // Leftover text without a newline goes out once as a line; the buffer is then empty and
        // the next call returns End.
        if (ended_) {
            if (buffered_.empty()) {
                return Result::End;
            }
            line.swap(buffered_);
            buffered_.clear();
            return Result::Line;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ended_ = true;
            continue;
        }
        if (fds[1].revents != 0) {
            return Result::Woken;
        }
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        // Zero is the end of the input; a read error other than the two retried above ends it the
        // same way.
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace korvel::host
