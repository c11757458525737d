#include "cli/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::host {

LineReader::Result LineReader::next(std::string& line) {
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
