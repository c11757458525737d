// Calls that may block for good (an open() of a FIFO waits for the other side) run with
// a deadline, so that a missing mend fails its test by assertion instead of hanging the
// suite until the runner's timeout.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::test {

// Generous: a call that does not block returns in milliseconds.
constexpr std::chrono::seconds kBlockedCallDeadline{10};

// Runs body in a forked child and returns the text it returned, or nullopt when the
// child had not ended by the deadline (it is then killed) or ended without handing the
// text over (it crashed). For processes without threads of their own.
inline std::optional<std::string> runInChild(
    const std::function<std::string()>& body,
    std::chrono::milliseconds deadline = kBlockedCallDeadline) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(fds[0]);
        // Nothing may leave the child but through _exit: an exception would run the rest
        // of the suite a second time in it.
        try {
            const std::string text = body() + '\n';  // the line end says it came whole
            (void)!::write(fds[1], text.data(), text.size());
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    ::close(fds[1]);
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string text;
    bool ended = false;
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        ended = n <= 0;
        text.append(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    }
    ::close(fds[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!ended || text.empty() || text.back() != '\n') {
        return std::nullopt;
    }
    text.pop_back();
    return text;
}

// Runs body on a thread of this process; true when it returned by the deadline. When it
// had not, each FIFO in `fifos` has its writing side opened and closed again until body
// returns, which ends an open() or read() blocked on it (the reader sees the end of the
// file), so the thread can be joined and the test go on to fail.
inline bool readerFinishesWithin(const std::vector<std::string>& fifos,
                                 const std::function<void()>& body,
                                 std::chrono::milliseconds deadline = kBlockedCallDeadline) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread thread([&] {
        body();
        done.set_value();
    });
    const bool inTime = finished.wait_for(deadline) == std::future_status::ready;
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        for (const std::string& fifo : fifos) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    thread.join();
    return inTime;
}

}  // namespace korvel::test
