/*
 * Turns lines of text into calls on the simulated board and answers each line with one line on
 * stdout. serveCommands() collects bytes into lines, runCommand() splits a line into words and
 * picks the handler, and writeAnswer() sends the string that comes back. Wire commands are tried
 * before the board's own. Numbers arrive as text and are range checked before they are narrowed
 * and passed on. Commands run one after another on the reading thread, so a waiting "await" holds
 * up the lines behind it.
 */
#include "gadget/control.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "boardsim/firmware_crc.h"
#include "boardsim/point_image.h"

namespace korvel::gadget {
namespace {

constexpr long kMaxBurst = 1000;
// Counted without the line feed: 256 characters are accepted, the 257th makes the line too long.
constexpr size_t kMaxLine = 256;
constexpr auto kMaxAwait = std::chrono::seconds(10);
constexpr long kMaxMilliseconds = 60000;
constexpr long kMaxClockJump = 86400;  // seconds

// A whole decimal number within [low, high]; none for anything else.
std::optional<long> number(const std::string& text, long low, long high) {
    // strtol would read empty text as 0 and stop at the terminator, which the checks below would
    // accept as a whole number.
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    // Text left after the digits refuses the whole word: "12x" stops at the x. With limits 0 and
    // 255, "256" is refused too, which lets callers cast the result to a narrower type.
    if (errno != 0 || *end != '\0' || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// Nanoseconds of the steady clock, which outgrow a 32-bit long within seconds.
std::optional<boardsim::Clock::time_point> instant(const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value < 0) {
        return std::nullopt;
    }
    // The count is taken as nanoseconds since the clock's epoch, the form awaitChange() prints, so
    // the time in one answer can be the AFTER of the next command.
    return boardsim::Clock::time_point(
        std::chrono::duration_cast<boardsim::Clock::duration>(std::chrono::nanoseconds(value)));
}

std::string awaitChange(const boardsim::BoardModel& board, OutputLog& outputs,
                        const std::string& type, const std::string& index,
                        const std::string& after) {
    const auto t = number(type, 0, 255);
    const auto i = number(index, 0, 65535);
    const auto a = instant(after);
    if (!t || !i || !a) {
        return "refused bad number";
    }
    // Checked before waiting, so that a point the host cannot write is refused at once instead of
    // after the full ten seconds.
    if (!boardsim::PointImage::isWritableList(static_cast<uint8_t>(*t)) ||
        !board.point(static_cast<uint8_t>(*t), static_cast<size_t>(*i))) {
        return "refused no such output";
    }
    // The time limit runs from this call, not from AFTER, so an AFTER far in the past does not
    // shorten the wait.
    const auto change = outputs.waitChange(static_cast<uint8_t>(*t), static_cast<size_t>(*i), *a,
                                           boardsim::Clock::now() + kMaxAwait);
    if (!change) {
        return "refused no change";
    }
    const long long when =
        std::chrono::duration_cast<std::chrono::nanoseconds>(change->when.time_since_epoch())
            .count();
    return "ok " + std::to_string(change->level) + " " + std::to_string(when);
}

// Splits at any run of white space, so a carriage return before the line feed does no harm. No
// word is ever empty, and a blank line gives an empty list, which runCommand() must catch before
// it looks at the first word.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

// Shared by "input" and "point", which differ in the highest level they allow: 1 or 65535. The
// latter is the largest uint16_t, so the cast below loses nothing.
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
    // One write may take only part of the text. If it takes 1 of the 3 bytes of "ok" and its line
    // feed, the next starts at byte 1 with 2 left.
    while (done < text.size()) {
        const ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            // Sleeps until stdout has room instead of spinning. There is no time limit, so a
            // reader that stops reading also stops the commands.
            pollfd p{1, POLLOUT, 0};
            ::poll(&p, 1, -1);
        } else if (n < 0 && errno != EINTR) {
            // Any other error, such as a closed pipe, gives the answer up; an interrupted write
            // goes round again.
            return;
        }
    }
}

// A fault stays until "fault clear": it applies to every reply.
std::string setFault(boardsim::BoardModel& board, const std::vector<std::string>& w) {
    using boardsim::ReplyFault;
    // The caller passes two or three words, so w[1] exists. Nothing here clears earlier faults
    // except "fault clear", so a test that wants a single fault clears first.
    const std::string& kind = w[1];
    if (w.size() == 2) {
        if (kind == "clear") {
            board.clearFaults();
        } else if (kind == "silence") {
            board.addFault(ReplyFault::silence());
        } else if (kind == "badcheck") {
            board.addFault(ReplyFault::badCheckByte(-1, -1));
        } else if (kind == "preamble") {
            board.addFault(ReplyFault::missingPreamble(-1, -1));
        } else {
            return "refused unknown fault";
        }
        return "ok";
    }
    if (w.size() == 3 && kind == "late") {
        const auto delay = number(w[2], 1, kMaxMilliseconds);
        if (!delay) {
            return "refused bad number";
        }
        board.addFault(ReplyFault::late(std::chrono::milliseconds(*delay), -1, -1));
        return "ok";
    }
    if (w.size() == 3 && kind == "status") {
        const auto code = number(w[2], -128, 127);
        // number() can only check an unbroken range, so zero is ruled out separately. The empty
        // case is tested first because *code needs a value.
        if (!code || *code == 0) {
            return "refused bad number";
        }
        board.addFault(ReplyFault::withStatus(static_cast<int8_t>(*code)));
        return "ok";
    }
    return "refused unknown fault";
}

// A sealed input report of the board's current inputs, as `raw` cuts or pads it.
std::vector<uint8_t> inputReportBytes(const boardsim::BoardModel& board, size_t length) {
    std::vector<uint8_t> bytes(64, 0);
    bytes[0] = 0xAA;
    bytes[1] = board.protocol() == boardsim::Protocol::Basic ? 4 : 7;
    // The cast keeps the low 8 bits of the CRC over bytes 0 to 62. Byte 63 is outside that range,
    // so storing the result does not alter what was summed.
    bytes[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(bytes.data(), 63));
    // Resizing follows sealing, so every length below 64 loses the check byte: 10 keeps bytes 0 to
    // 9, and 0 leaves an empty report.
    bytes.resize(length, 0);
    return bytes;
}

// Gives no value when the name, the word count or the callback is missing, and runCommand() then
// goes on to the board's commands. An answer, even a refusal, ends the search.
std::optional<std::string> runWireCommand(const boardsim::BoardModel& board,
                                          const WireCommands& wire,
                                          const std::vector<std::string>& w) {
    const std::string& name = w[0];
    if (name == "raw" && w.size() == 2 && wire.sendRaw) {
        const auto length = number(w[1], 0, 64);
        if (!length) {
            return "refused bad number";
        }
        wire.sendRaw(inputReportBytes(board, static_cast<size_t>(*length)));
        return "ok";
    }
    if (name == "flood" && w.size() == 3 && wire.flood) {
        const auto rate = number(w[1], 1, 100000);
        const auto seconds = number(w[2], 1, 3600);
        if (!rate || !seconds) {
            return "refused bad number";
        }
        wire.flood(*rate, *seconds);
        return "ok";
    }
    if (name == "stall" && w.size() == 1 && wire.stall) {
        const int error = wire.stall();
        if (error == 0) {
            return "ok";
        }
        // What the kernel said instead, so that a refusal in a slow guest can be read.
        return error > 0
                   ? "refused the endpoint would not halt: " + std::string(std::strerror(error))
                   : std::string("refused the endpoint would not halt: the read succeeded");
    }
    return std::nullopt;
}

}  // namespace

std::string runCommand(boardsim::BoardModel& board, OutputLog& outputs, const std::string& line,
                       const WireCommands* wire) {
    const std::vector<std::string> w = words(line);
    if (w.empty()) {
        return "refused empty";
    }
    if (wire != nullptr) {
        if (const std::optional<std::string> answer = runWireCommand(board, *wire, w)) {
            return *answer;
        }
    }
    const std::string& name = w[0];
    if (name == "input" && w.size() == 3) {
        // List 0 holds the inputs, so "input 3 1" does the same as "point 0 3 1".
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
        // The answer repeats the command's name before the levels, as in "outputs 1 0 1". A board
        // without outputs gives the name alone.
        for (size_t i = 0; i < board.pointCount(boardsim::code::Output); ++i) {
            levels += " " + std::to_string(board.point(boardsim::code::Output, i).value_or(0));
        }
        return levels;
    }
    if (name == "await" && w.size() == 4) {
        return awaitChange(board, outputs, w[1], w[2], w[3]);
    }
    if (name == "lastrequest" && w.size() == 1) {
        // Kept in a local, so the test for empty and the access to the last element see the same
        // list. back() on an empty one would be undefined, hence the 0.
        const std::vector<boardsim::ReceivedReport> received = board.received();
        const long long when = received.empty()
                                   ? 0
                                   : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         received.back().when.time_since_epoch())
                                         .count();
        return "lastrequest " + std::to_string(when);
    }
    if (name == "fault" && (w.size() == 2 || w.size() == 3)) {
        return setFault(board, w);
    }
    // The value is part of the condition, so any other word falls to the branch below. That one
    // has to come second, as it matches every two-word "blockcrc".
    if (name == "blockcrc" && w.size() == 2 && (w[1] == "broken" || w[1] == "ok")) {
        board.setBlockCrcBroken(w[1] == "broken");
        return "ok";
    }
    if (name == "blockcrc" && w.size() == 2) {
        return "refused broken or ok";
    }
    if (name == "chatter" && w.size() == 2) {
        const auto period = number(w[1], 0, kMaxMilliseconds);
        if (!period) {
            return "refused bad number";
        }
        board.setChatter(std::chrono::milliseconds(*period));
        return "ok";
    }
    if (name == "clock" && w.size() == 2) {
        const auto seconds = number(w[1], 0, kMaxClockJump);
        if (!seconds) {
            return "refused bad number";
        }
        board.advanceClock(std::chrono::seconds(*seconds));
        return "ok";
    }
    // A name gets this far only if its word count fitted no branch above. A new board command
    // belongs in this list too, or a wrong count would be answered as an unknown command.
    for (const char* known : {"input", "point", "notice", "burst", "outputs", "await",
                              "lastrequest", "fault", "blockcrc", "chatter", "clock"}) {
        if (name == known) {
            return "refused wrong number of arguments";
        }
    }
    return "refused unknown command";
}

void serveCommands(int fd, boardsim::BoardModel& board, OutputLog& outputs,
                   const WireCommands* wire) {
    // Lives across reads, because a chunk may end in the middle of a command or hold several of
    // them.
    std::string line;
    bool tooLong = false;  // the rest of an overlong line is dropped
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input or a read error. A last line without its line feed is not run.
        if (n <= 0) {
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (chunk[i] != '\n') {
                // Once set, the flag stays until the line feed, so the tail of an overlong line is
                // not taken for a command of its own.
                tooLong = tooLong || line.size() >= kMaxLine;
                if (!tooLong) {
                    line.push_back(chunk[i]);
                }
                continue;
            }
            // An overlong line gets its single answer here as well, which keeps answers and lines
            // paired for whoever reads them in order.
            writeAnswer(tooLong ? "refused line too long" : runCommand(board, outputs, line, wire));
            line.clear();
            tooLong = false;
        }
    }
}

}  // namespace korvel::gadget
