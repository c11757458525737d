#include "cli/line_reader.h"

#include <editline/readline.h>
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

std::string historyPath() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) + "/.korvel-host_history" : std::string();
}

}  // namespace

LineReader::LineReader(int fd, int wakeFd, const char* prompt) : fd_(fd), wakeFd_(wakeFd) {
    if (prompt == nullptr || fd != STDIN_FILENO || ::isatty(fd) == 0) {
        return;
    }
    editing_ = true;
    using_history();
    stifle_history(1000);
    const std::string path = historyPath();
    if (!path.empty()) {
        read_history(path.c_str());
    }
    rl_callback_handler_install(prompt, takeLine);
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
}

void LineReader::redraw() {
    if (editing_) {
        rl_forced_update_display();
    }
}

LineReader::Result LineReader::next(std::string& line) {
    return editing_ ? nextEdited(line) : nextRaw(line);
}

LineReader::Result LineReader::nextEdited(std::string& line) {
    for (;;) {
        if (completed) {
            line = *completed;
            completed.reset();
            return Result::Line;
        }
        if (endOfInput) {
            return Result::End;
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Result::End;
        }
        if (fds[1].revents != 0) {
            return Result::Woken;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            endOfInput = true;
            continue;
        }
        rl_callback_read_char();
    }
}

LineReader::Result LineReader::nextRaw(std::string& line) {
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return Result::Line;
        }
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
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        buffered_.append(chunk, static_cast<size_t>(n));
    }
}

}  // namespace korvel::host
