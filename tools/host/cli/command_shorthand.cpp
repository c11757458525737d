#include "cli/command_shorthand.h"

#include "cli/number.h"

namespace korvel::host {

namespace {

constexpr const char* kHead = "<Kalo><Devices ID=\"4390912\">";
constexpr const char* kTail = "</Devices></Kalo>";

// The reference points into `words`, so it lasts no longer than that vector. Index 0 is the
// order's name; arguments start at 1.
const std::string& word(const std::vector<std::string>& words, size_t i, const char* what) {
    if (i >= words.size()) {
        throw ShorthandError(std::string(what) + " missing (try help)");
    }
    return words[i];
}

// Puts the argument's name before the number error: "output 2 x on" gives: output: an output
// number, from 0 wanted, not "x". A missing word's ShorthandError is not a NumberError, so it
// passes the catch unchanged.
int32_t integer(const std::vector<std::string>& words, size_t i, const char* what,
                const char* wanted, int32_t low = 0) {
    try {
        return parseNumber<int32_t>(word(words, i, what), wanted, low);
    } catch (const NumberError& e) {
        throw ShorthandError(std::string(what) + ": " + e.what());
    }
}

// Numbers and fixed text are all that goes in, so nothing needs XML escaping.
std::string output(int32_t board, int32_t number, int64_t time, bool alarm, int32_t action) {
    return std::string(kHead) + "<Device Number=\"" + std::to_string(board) +
           "\"><Trigger><Output Number=\"" + std::to_string(number) + "\" Time=\"" +
           std::to_string(time) + "\" Milliseconds=\"0\" Alarm=\"" + (alarm ? "1" : "0") +
           "\" Action=\"" + std::to_string(action) + "\"/></Trigger></Device>" + kTail;
}

std::vector<std::string> outputOrder(const std::vector<std::string>& words, int64_t now) {
    const int32_t board = integer(words, 1, "board", "a board number (0 or more)");
    const int32_t number = integer(words, 2, "output", "an output number, from 0");
    const std::string& state = word(words, 3, "on or off");
    if (state != "on" && state != "off") {
        throw ShorthandError("on or off wanted, not \"" + state + "\"");
    }
    int32_t action = 1;
    // -1 stands for no "for". A given value is at least 0, so "for 0" still produces the second
    // document.
    int32_t seconds = -1;
    // Options come in pairs of keyword and value, in either order; a repeated one overrides the
    // earlier. A keyword at the end without its value fails inside integer().
    for (size_t i = 4; i < words.size(); i += 2) {
        if (words[i] == "for" && state == "on") {
            seconds = integer(words, i + 1, "for", "seconds (0 or more)");
        } else if (words[i] == "action") {
            action = integer(words, i + 1, "action", "an action number (0 or more)");
        } else {
            throw ShorthandError("\"" + words[i] + "\" unexpected: for SECONDS (after on) or " +
                                 "action A wanted");
        }
    }
    if (state == "off") {
        return {output(board, number, now, false, action)};
    }
    std::vector<std::string> documents = {output(board, number, now, true, action)};
    // With now = 1000, "on for 5" yields an on document with Time 1000, then an off document with
    // Time 1005. The sum is 64-bit, so a large SECONDS does not wrap at 32 bits.
    if (seconds >= 0) {
        // The action ends at once, with the release time ahead: the output goes off then.
        documents.push_back(output(board, number, now + seconds, false, action));
    }
    return documents;
}

}  // namespace

std::vector<std::string> buildShorthand(const std::vector<std::string>& words, int64_t now) {
    if (words.empty()) {
        return {};
    }
    if (words[0] == "output") {
        return outputOrder(words, now);
    }
    if (words[0] == "poll") {
        if (words.size() > 1) {
            throw ShorthandError("poll takes no arguments");
        }
        return {"<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>"};
    }
    if (words[0] == "reset") {
        const int32_t board = integer(words, 1, "board", "a board number (0 or more)");
        const int32_t port = integer(words, 2, "PoE port", "a PoE port number, from 0");
        // Checked after both numbers are read, so a bad board or port is reported before surplus
        // words.
        if (words.size() > 3) {
            throw ShorthandError("reset wants BOARD PORT and nothing more");
        }
        return {std::string(kHead) + "<Device Number=\"" + std::to_string(board) +
                "\"><PoE><Port Number=\"" + std::to_string(port) +
                "\" Reset=\"1\"/></PoE></Device>" + kTail};
    }
    return {};
}

}  // namespace korvel::host
