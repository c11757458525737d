#include "cli/command_loop.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cli/command_shorthand.h"
#include "cli/command_table.h"
#include "cli/number.h"
#include "cli/simulation.h"

namespace korvel::host {
namespace {

// A longer pause is a typing mistake; it would also overflow the clock.
constexpr double kMaxSeconds = 1e6;

// The one exception type runCommandLoop catches; number and shorthand errors are converted to it
// on the way, and anything else leaves the loop.
struct CommandError final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A document given inline, or "@path" for the contents of a file.
std::string documentArgument(const std::string& argument) {
    if (argument.empty()) {
        throw CommandError("a document is wanted (inline, or @file)");
    }
    if (argument[0] != '@') {
        return argument;
    }
    // Binary mode keeps the file's bytes as they are. An empty file yields an empty document, as
    // the check above looks only at the argument.
    std::ifstream file(argument.substr(1), std::ios::binary);
    if (!file) {
        throw CommandError("cannot read " + argument.substr(1));
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

double secondsArgument(const std::string& text) {
    return parseNumber<double>(text, "seconds (0 to 1000000)", 0.0, kMaxSeconds);
}

uint32_t codeArgument(const std::string& text) {
    return parseNumber<uint32_t>(text, "a control code (0 to 4294967295)");
}

// Fractions below a millisecond are cut off: 2.5 gives 2500, 0.0004 gives 0. With kMaxSeconds the
// result is at most 1000000000.
std::chrono::milliseconds toMilliseconds(double seconds) {
    return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// Strips the carriage return too, so lines with CRLF endings work. For "  a b " first is 2 and the
// last kept index is 4, which gives the 3 characters "a b".
std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

class CommandLoop final {
  public:
    CommandLoop(HostStandIn& standIn, HostServiceRecorder& recorder, RequestPrinter& printer,
                Interruption& interruption)
        : standIn_(standIn), recorder_(recorder), printer_(printer), interruption_(interruption) {}

    // False when the loop is to end ("quit"). Throws CommandError.
    bool run(const std::string& line);

  private:
    bool dispatch(const std::string& line);
    void wait(const std::string& argument);
    void writeCommand(const std::string& argument);
    // Guards the commands that reach into the plug-in; dispatch calls it once for all of them.
    void requireLoaded() const {
        if (standIn_.unloaded()) {
            throw CommandError("the plug-in is unloaded");
        }
    }

    // Borrowed from the caller of runCommandLoop, which must keep all four alive while the loop
    // runs.
    HostStandIn& standIn_;
    HostServiceRecorder& recorder_;
    RequestPrinter& printer_;
    Interruption& interruption_;
    uint64_t waitFrom_ = 0;  // "wait" looks at requests from this sequence number on
};

bool CommandLoop::run(const std::string& line) {
    try {
        return dispatch(line);
    } catch (const NumberError& e) {
        throw CommandError(e.what());
    }
}

bool CommandLoop::dispatch(const std::string& line) {
    const std::string text = trim(line);
    if (text.empty() || text[0] == '#') {
        return true;
    }
    const size_t space = text.find_first_of(" \t");
    // Without a space the count is npos, and substr then takes the whole text.
    const std::string command = text.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : trim(text.substr(space));
    if (command == "quit" || command == "exit") {
        return false;
    }
    // The commands from here to unload also work once the plug-in is gone, so a script can still
    // wait for what it logged last.
    if (command == "help") {
        printer_.plain(commandHelp());
    } else if (command == "sleep") {
        interruption_.sleepFor(toMilliseconds(secondsArgument(argument)));
    } else if (command == "wait") {
        wait(argument);
    } else if (command == "sim") {
        // An empty string means success; otherwise it is the message to show.
        const std::string problem = runSimulationCommand(argument);
        if (!problem.empty()) {
            throw CommandError(problem);
        }
    } else if (command == "unload") {
        standIn_.unload();
    } else {
        // Comes before the name is looked at, so after an unload even an unknown word gets the
        // unloaded error.
        requireLoaded();
        if (command == "command") {
            writeCommand(argument);
        } else if (command == "watchdog") {
            standIn_.writeWatchdogAnswer();
        } else if (command == "storage") {
            standIn_.writeStorage(documentArgument(argument));
        } else if (command == "poll") {
            standIn_.poll();
        } else if (command == "ioctl") {
            standIn_.ioctl(codeArgument(argument));
        } else if (command == "seek") {
            standIn_.seek();
        } else if (command == "close") {
            standIn_.close();
        } else {
            throw CommandError("unknown command \"" + command + "\" (try help)");
        }
    }
    return true;
}

// A document, or a shorthand built into documents, each printed before it goes.
void CommandLoop::writeCommand(const std::string& argument) {
    std::vector<std::string> words;
    std::istringstream in(argument);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    std::vector<std::string> documents;
    try {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::system_clock::now().time_since_epoch());
        // Builds the full list before anything is sent, so a shorthand error leaves nothing half
        // done. The current time goes in as whole seconds since the epoch.
        documents = buildShorthand(words, now.count());
    } catch (const ShorthandError& e) {
        throw CommandError("command " + words[0] + ": " + e.what());
    }
    // No shorthand matched: pass the untouched argument, not the split words, so the spaces inside
    // an inline document survive.
    if (documents.empty()) {
        standIn_.writeCommand(documentArgument(argument));
        return;
    }
    for (const std::string& document : documents) {
        printer_.note("command " + document);
        standIn_.writeCommand(document);
    }
}

// "wait TEXT [SECONDS]": until a log line or document containing TEXT arrives (or has
// arrived since the previous wait's match); 10 seconds unless given.
void CommandLoop::wait(const std::string& argument) {
    std::string pattern = argument;
    double seconds = 10;
    // The last word counts as the limit only if it parses as a number and text stands before it.
    // "wait ready 2.5" waits 2.5 s for "ready", while "wait 5" waits 10 s for "5". A text that
    // itself ends in a number needs the seconds spelled out: "wait code 42 10".
    const size_t last = argument.find_last_of(" \t");
    if (last != std::string::npos) {
        const std::optional<double> value =
            tryParseNumber<double>(argument.substr(last + 1), 0.0, kMaxSeconds);
        if (value) {
            seconds = *value;
            pattern = trim(argument.substr(0, last));
        }
    }
    // Only a bare "wait" gets here: dispatch has trimmed the argument, so the part before its last
    // space is never empty.
    if (pattern.empty()) {
        throw CommandError("wait wants a text to wait for");
    }
    HostRequestRecord found;
    const bool arrived = recorder_.waitForRecord(
        waitFrom_,
        [&pattern](const HostRequestRecord& r) {
            return (r.isLogText() || r.isDocument()) && r.text().find(pattern) != std::string::npos;
        },
        toMilliseconds(seconds), &found);
    if (!arrived) {
        std::ostringstream limit;
        limit << seconds;  // 10, 2.5: as the user would write it
        throw CommandError("wait: \"" + pattern + "\" did not arrive within " + limit.str() + " s");
    }
    // Moves on only after a match: if request 7 matched, the next wait starts at 8 and cannot
    // match it again. A wait that timed out leaves the position alone, so a later one still sees
    // those requests.
    waitFrom_ = found.sequence + 1;
    // The listener prints on the plug-in's thread after the recorder has the request.
    printer_.waitPrinted(found.sequence, std::chrono::seconds(5));
}

}  // namespace

int runCommandLoop(LineReader& in, bool script, HostStandIn& standIn, HostServiceRecorder& recorder,
                   RequestPrinter& printer, Interruption& interruption) {
    CommandLoop loop(standIn, recorder, printer, interruption);
    int status = 0;
    std::string line;
    // The signal is checked before each read, so no further line is taken once one has arrived.
    while (interruption.signal() == 0 && in.next(line) == LineReader::Result::Line) {
        try {
            if (!loop.run(line)) {
                break;
            }
        } catch (const CommandError& e) {
            // Checked before printing, because the signal, not the error it may have caused,
            // decides the status below.
            if (interruption.signal() != 0) {
                break;  // a wait cut short is no failure of the script
            }
            printer.error(e.what());
            if (script) {
                status = 1;
                break;
            }
        }
    }
    if (const int signal = interruption.signal(); signal != 0) {
        printer.note(std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                     "; closing and unloading");
        // The shell's convention for death by signal, 130 for SIGINT and 143 for SIGTERM; it
        // replaces any earlier status.
        status = 128 + signal;
    }
    // Also runs after an "unload" line, so unload() must accept a second call.
    standIn.unload();
    return status;
}

}  // namespace korvel::host
