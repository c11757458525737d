#include "gadget/control.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

namespace korvel::gadget {
namespace {

constexpr long kMaxBurst = 1000;
constexpr size_t kMaxLine = 256;

// A whole decimal number within [low, high]; none for anything else.
std::optional<long> number(const std::string& text, long low, long high) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

std::string setPoint(boardsim::BoardModel& board, const std::string& type, const std::string& index,
                     const std::string& level, long maxLevel) {
    const auto t = number(type, 0, 255);
    const auto i = number(index, 0, 65535);
    const auto l = number(level, 0, maxLevel);
    if (!t || !i || !l) {
        return "refused bad number";
    }
    return board.setPoint(static_cast<uint8_t>(*t), static_cast<size_t>(*i),
                          static_cast<uint16_t>(*l))
               ? "ok"
               : "refused no such point";
}

// Stdout may be non-blocking (the IN thread makes it so); an answer must not be lost.
void writeAnswer(const std::string& answer) {
    const std::string text = answer + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{1, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            return;
        }
    }
}

}  // namespace

std::string runCommand(boardsim::BoardModel& board, const std::string& line) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        return "refused empty";
    }
    const std::string& name = w[0];
    if (name == "input" && w.size() == 3) {
        return setPoint(board, "0", w[1], w[2], 1);
    }
    if (name == "point" && w.size() == 4) {
        return setPoint(board, w[1], w[2], w[3], 65535);
    }
    if (name == "notice" && w.size() == 2) {
        const auto code = number(w[1], -128, 127);
        if (!code) {
            return "refused bad number";
        }
        board.sendErrorNotice(static_cast<int8_t>(*code));
        return "ok";
    }
    if (name == "burst" && w.size() == 2) {
        const auto count = number(w[1], 1, kMaxBurst);
        if (!count) {
            return "refused bad number";
        }
        board.sendInputReports(static_cast<int>(*count));
        return "ok";
    }
    if (name == "outputs" && w.size() == 1) {
        std::string levels = "outputs";
        for (size_t i = 0; i < board.pointCount(boardsim::code::Output); ++i) {
            levels += " " + std::to_string(board.point(boardsim::code::Output, i).value_or(0));
        }
        return levels;
    }
    for (const char* known : {"input", "point", "notice", "burst", "outputs"}) {
        if (name == known) {
            return "refused wrong number of arguments";
        }
    }
    return "refused unknown command";
}

void serveCommands(int fd, boardsim::BoardModel& board) {
    std::string line;
    bool tooLong = false;  // the rest of an overlong line is dropped
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                tooLong = tooLong || line.size() >= kMaxLine;
                if (!tooLong) {
                    line.push_back(chunk[i]);
                }
                continue;
            }
            writeAnswer(tooLong ? "refused line too long" : runCommand(board, line));
            line.clear();
            tooLong = false;
        }
    }
}

}  // namespace korvel::gadget
