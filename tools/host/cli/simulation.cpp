/*
 * Puts simulated boards on the SimBus singleton and carries out the commands that act on them.
 * attachSimulatedBoards stores the note function and attaches the boards chosen at start-up;
 * runSimulationCommand splits a command into Words, and run picks the handler. Handlers find their
 * board through portOf and boardOn, by port name or, once setBoardSerialLookup has supplied a
 * lookup, by the plug-in's board number. Bad input is thrown as SimError or NumberError, which
 * checkSimulateOption and runSimulationCommand turn into returned text, empty for success.
 */
#include "cli/simulation.h"

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>

#include "boardsim/board_model.h"
#include "cli/number.h"
#include "simbus/sim_bus.h"

namespace korvel::host {
namespace {

using boardsim::BoardModel;
using boardsim::ReplyFault;

struct SimError final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Set once before the command loop starts; read by the command loop's thread.
std::function<void(const std::string&)>& noteFunction() {
    static std::function<void(const std::string&)> note;
    return note;
}

// The lookup maps a plug-in board number to that board's serial, with an empty string for no
// board. It is itself empty until setBoardSerialLookup is called, so callers test it first;
// calling an empty std::function throws.
std::function<std::string(int)>& serialLookup() {
    static std::function<std::string(int)> lookup;
    return lookup;
}

// Drops the text while no note function is set.
void say(const std::string& text) {
    if (noteFunction()) {
        noteFunction()(text);
    }
}

// The IO type names, as the INI file and the documents use them.
const std::map<std::string, uint8_t>& typeNames() {
    // The numbers are the types passed to the board's point calls. run and showOutputs repeat some
    // of them as literals, so change them together. A map iterates by name, which is why
    // showOutputs lists outputs before poe_enable and raidleds.
    static const std::map<std::string, uint8_t> names = {
        {"inputs", 0},       {"outputs", 1},     {"buttons", 2},      {"psalarms", 3},
        {"raidleds", 4},     {"watchdog", 5},    {"poe_enable", 6},   {"poe_reset", 7},
        {"poe_status", 8},   {"poe_voltage", 9}, {"poe_current", 10}, {"poe_temperature", 11},
        {"poe_maxpower", 12}};
    return names;
}

struct BoardChoice {
    std::string model;
    int count = 1;
};

// Splits MODEL[:N]: "poe:3" gives model poe and count 3, and "poe" alone keeps the count of 1. A
// colon with nothing after it is refused, because an empty text is no number.
BoardChoice parseBoardChoice(const std::string& text) {
    BoardChoice choice;
    const size_t colon = text.find(':');
    choice.model = text.substr(0, colon);
    if (choice.model != "basic" && choice.model != "extended" && choice.model != "poe") {
        throw SimError("model basic, extended or poe wanted, not \"" + choice.model + "\"");
    }
    if (colon != std::string::npos) {
        choice.count = parseNumber<int>(text.substr(colon + 1), "a board count of 1 to 9", 1, 9);
    }
    return choice;
}

// Any model other than basic and extended gives a poe board, so callers check the name beforehand.
// The serial is made of letter and number: poe with number 3 becomes SIM-P3. portOf finds boards
// by serial, so a number must not be used twice on the bus.
std::shared_ptr<BoardModel> makeBoard(const std::string& model, int number,
                                      const std::string& port) {
    std::shared_ptr<BoardModel> board = model == "basic"      ? BoardModel::basic()
                                        : model == "extended" ? BoardModel::extended()
                                                              : BoardModel::poe();
    const char letter = model == "basic" ? 'B' : model == "extended" ? 'X' : 'P';
    board->setSerial("SIM-" + std::string(1, letter) + std::to_string(number));
    board->setName("Simulated " + model + " " + std::to_string(number));
    // What the board itself does, as a person at the board would see it.
    board->setAnnounce([port](const std::string& text) { say(port + ": " + text); });
    return board;
}

// The words of a command, split at white space and copied. References from at are valid as long as
// the Words object lives.
class Words {
  public:
    explicit Words(const std::string& text) {
        std::istringstream in(text);
        std::string word;
        while (in >> word) {
            words_.push_back(word);
        }
    }
    size_t size() const { return words_.size(); }
    // The second argument names the word in the error: "attach" without a model gives "model
    // missing (try help)".
    const std::string& at(size_t i, const char* what) const {
        if (i >= words_.size()) {
            throw SimError(std::string(what) + " missing (try help)");
        }
        return words_[i];
    }

  private:
    std::vector<std::string> words_;
};

// The ports in the order the bus lists them.
std::vector<std::string> ports() {
    // Tries 1-1, 1-2 and so on up to 1-99 and stops at the first port without a board, so a board
    // behind a gap would not be listed. attachBoard takes the lowest free port, which keeps the
    // row unbroken.
    std::vector<std::string> names;
    auto& bus = simbus::SimBus::instance();
    for (int i = 1; i < 100 && bus.board("1-" + std::to_string(i)); ++i) {
        names.push_back("1-" + std::to_string(i));
    }
    return names;
}

// A port name as it is, or a board number (the plug-in's) turned into its board's port.
std::string portOf(const std::string& board) {
    // The bus is asked first, so an existing port name always wins over a board number. Text with
    // anything but digits, such as "1-7", is returned even when no such port exists; boardOn then
    // reports it.
    if (simbus::SimBus::instance().board(board) || board.empty() ||
        board.find_first_not_of("0123456789") != std::string::npos) {
        return board;
    }
    const int number = parseNumber<int>(board, "a board number or a port name");
    // The plug-in's numbers need not follow the port order, so the serial is the link: number to
    // serial through the lookup, then serial to port by searching the bus.
    const std::string serial = serialLookup() ? serialLookup()(number) : std::string();
    if (serial.empty()) {
        throw SimError("the plug-in has no board " + board + " (sim boards lists the ports)");
    }
    for (const std::string& port : ports()) {
        // ports lists only ports that have a board, so the pointer is not null here.
        if (simbus::SimBus::instance().board(port)->identity().serial == serial) {
            return port;
        }
    }
    throw SimError("board " + board + " (" + serial + ") is not on the simulated bus");
}

// Never returns null: a port without a board ends in a SimError, so callers use the result
// unchecked.
std::shared_ptr<BoardModel> boardOn(const std::string& name) {
    const std::string port = portOf(name);
    auto board = simbus::SimBus::instance().board(port);
    if (!board) {
        throw SimError("no simulated board on port " + port + " (sim boards lists them)");
    }
    return board;
}

// `first` is where the point number stands, with the level right after it. For "input 1-1 3 1" it
// is 2, giving point 3 and level 1; "set" has the type name in between and passes 3. The board is
// looked up before the numbers are parsed, so its error is the one reported when both are wrong.
void setPoint(const Words& w, uint8_t type, size_t first) {
    auto board = boardOn(w.at(1, "board (number or port)"));
    const auto index = parseNumber<uint16_t>(w.at(first, "point number"), "a point number");
    const auto value = parseNumber<uint16_t>(w.at(first + 1, "level"), "a level (0 to 65535)");
    if (!board->setPoint(type, index, value)) {
        throw SimError("the board has no such point, or the level does not fit");
    }
}

// A new board on the first port without one, numbered after it as --simulate numbers.
void attachBoard(const std::string& model) {
    // Checked here because makeBoard would take an unknown name for poe.
    if (model != "basic" && model != "extended" && model != "poe") {
        throw SimError("model basic, extended or poe wanted, not \"" + model + "\"");
    }
    auto& bus = simbus::SimBus::instance();
    int number = 1;
    // With boards on 1-1 and 1-2 this ends at 3, so a basic board becomes SIM-B3 on port 1-3.
    while (bus.board("1-" + std::to_string(number))) {
        ++number;
    }
    const std::string port = "1-" + std::to_string(number);
    auto board = makeBoard(model, number, port);
    bus.attach(port, board);
    say("simulated " + model + " board " + board->identity().serial + " on port " + port);
}

// Each port with its board, and the plug-in's number for it when it has one.
void listBoards() {
    auto& bus = simbus::SimBus::instance();
    std::map<std::string, int> numbers;
    // Asks for numbers 0 to 99, and for none at all when no lookup is set; the boards are then
    // listed without numbers.
    for (int n = 0; n < 100 && serialLookup(); ++n) {
        const std::string serial = serialLookup()(n);
        if (!serial.empty()) {
            // emplace keeps the first entry, so if two numbers gave the same serial, the lower one
            // would be shown.
            numbers.emplace(serial, n);
        }
    }
    for (const std::string& port : ports()) {
        auto board = bus.board(port);
        const auto number = numbers.find(board->identity().serial);
        say(port + " " + board->identity().serial + " " + board->identity().product +
            (bus.isPlugged(port) ? "" : " (unplugged)") + (bus.isHeld(port) ? " (open)" : "") +
            (number != numbers.end() ? ", board " + std::to_string(number->second) : ""));
    }
}

// The levels of the board's writable points: what the plug-in has set.
void showOutputs(const std::string& which) {
    // Resolved here because each line starts with the port. boardOn resolves it once more, which
    // leaves a port name unchanged.
    const std::string port = portOf(which);
    auto board = boardOn(port);
    for (const auto& [name, type] : typeNames()) {
        const size_t n = board->pointCount(type);
        // Leaves out types this board has no points of and those that are not writable. The
        // numbers kept are outputs, raidleds, watchdog, poe_enable, poe_reset and poe_maxpower in
        // typeNames.
        if (n == 0 ||
            (type != 1 && type != 4 && type != 5 && type != 6 && type != 7 && type != 12)) {
            continue;
        }
        std::string line = port + " " + name + ":";
        for (size_t i = 0; i < n; ++i) {
            // The index stays below pointCount, so the point exists and its value can be read
            // directly.
            line += " " + std::to_string(*board->point(type, i));
        }
        say(line);
    }
}

void fault(const Words& w) {
    auto board = boardOn(w.at(1, "board (number or port)"));
    const std::string& kind = w.at(2, "fault");
    if (kind == "clear") {
        // Chatter and the broken block CRC are set through calls of their own, not as a
        // ReplyFault, so each is reset separately.
        board->clearFaults();
        board->setChatter(std::chrono::milliseconds(0));
        board->setBlockCrcBroken(false);
    } else if (kind == "silent") {
        board->addFault(ReplyFault::silence());
    } else if (kind == "late") {
        // The lower bound of 0 is given, while the upper one stays that of int32_t. The number is
        // parsed before addFault is called, so a bad one leaves the board as it was.
        const auto ms =
            parseNumber<int32_t>(w.at(3, "milliseconds"), "milliseconds (0 or more)", 0);
        board->addFault(ReplyFault::late(std::chrono::milliseconds(ms), -1, -1));
    } else if (kind == "badcheck") {
        board->addFault(ReplyFault::badCheckByte());
    } else if (kind == "nopreamble") {
        board->addFault(ReplyFault::missingPreamble());
    } else if (kind == "status") {
        const auto code =
            parseNumber<int8_t>(w.at(3, "status code"), "a status code (-128 to 127)");
        board->addFault(ReplyFault::withStatus(code, -1, 1));
    } else if (kind == "blockcrc") {
        board->setBlockCrcBroken(true);
    } else if (kind == "chatter") {
        board->setChatter(std::chrono::milliseconds(
            parseNumber<int32_t>(w.at(3, "period"), "milliseconds (0 or more)", 0)));
    } else {
        throw SimError("unknown fault \"" + kind + "\" (try help)");
    }
}

// Picks the handler by the first word. Each branch reads the words it needs through Words::at, so
// a missing one is reported by name; words beyond those are ignored.
void run(const Words& w) {
    const std::string& what = w.at(0, "sim command");
    auto& bus = simbus::SimBus::instance();
    if (what == "boards") {
        listBoards();
    } else if (what == "input") {
        // The middle argument is the IO type from typeNames, here 0 for inputs; the next three
        // branches pass 2, 3 and 8 in the same way.
        setPoint(w, 0, 2);
    } else if (what == "button") {
        setPoint(w, 2, 2);
    } else if (what == "psalarm") {
        setPoint(w, 3, 2);
    } else if (what == "poe") {
        setPoint(w, 8, 2);
    } else if (what == "set") {
        const auto type = typeNames().find(w.at(2, "IO type"));
        if (type == typeNames().end()) {
            throw SimError("unknown IO type \"" + w.at(2, "IO type") + "\"");
        }
        setPoint(w, type->second, 3);
    } else if (what == "outputs") {
        showOutputs(w.at(1, "board (number or port)"));
    } else if (what == "attach") {
        attachBoard(w.at(1, "model"));
    } else if (what == "unplug") {
        const std::string port = portOf(w.at(1, "board (number or port)"));
        if (!bus.detach(port)) {
            throw SimError("nothing plugged into " + port);
        }
    } else if (what == "replug") {
        // A board number works here only while the plug-in still gives a serial for it; the port
        // name does not depend on that.
        const std::string port = portOf(w.at(1, "board (number or port)"));
        if (!bus.replug(port)) {
            throw SimError("no unplugged board on " + port);
        }
    } else if (what == "notice") {
        boardOn(w.at(1, "board (number or port)"))
            ->sendErrorNotice(parseNumber<int8_t>(w.at(2, "code"), "an error code (-128 to 127)"));
    } else if (what == "burst") {
        boardOn(w.at(1, "board (number or port)"))
            ->sendInputReports(parseNumber<int>(w.at(2, "count"), "a count (0 or more)", 0));
    } else if (what == "watchdog-reset") {
        boardOn(w.at(1, "board (number or port)"))
            ->setWatchdogResetFlag(parseNumber<int>(w.at(2, "flag"), "0 or 1", 0, 1) != 0);
    } else if (what == "clock") {
        boardOn(w.at(1, "board (number or port)"))
            ->advanceClock(std::chrono::seconds(
                parseNumber<int>(w.at(2, "seconds"), "a number of seconds (0 or more)", 0)));
    } else if (what == "fault") {
        fault(w);
    } else {
        throw SimError("unknown sim command \"" + what + "\" (try help)");
    }
}

}  // namespace

// Parses only to see whether it throws; the result is dropped and no board is made.
std::string checkSimulateOption(const std::string& choice) {
    try {
        parseBoardChoice(choice);
    } catch (const SimError& e) {
        return e.what();
    } catch (const NumberError& e) {
        return e.what();
    }
    return std::string();
}

void attachSimulatedBoards(const std::vector<std::string>& choices,
                           std::function<void(const std::string&)> note) {
    // Stored before the first board is attached, since the loop below already reports through say.
    noteFunction() = std::move(note);
    // Runs on across all choices, so ports and serials stay unique: "basic:2" and then "poe" give
    // SIM-B1 on 1-1, SIM-B2 on 1-2 and SIM-P3 on 1-3.
    int number = 0;
    for (const std::string& text : choices) {
        // Throws for a malformed choice, and nothing here catches it; the choices are expected to
        // have passed checkSimulateOption.
        const BoardChoice choice = parseBoardChoice(text);
        for (int i = 0; i < choice.count; ++i) {
            ++number;
            const std::string port = "1-" + std::to_string(number);
            auto board = makeBoard(choice.model, number, port);
            simbus::SimBus::instance().attach(port, board);
            say("simulated " + choice.model + " board " + board->identity().serial + " on port " +
                port);
        }
    }
}

// Replaces any earlier lookup. An empty function turns board numbers off again, leaving port
// names.
void setBoardSerialLookup(std::function<std::string(int)> lookup) {
    serialLookup() = std::move(lookup);
}

// Blank arguments give "sim command missing (try help)". Exceptions other than the two caught here
// pass on to the caller.
std::string runSimulationCommand(const std::string& arguments) {
    try {
        run(Words(arguments));
    } catch (const SimError& e) {
        return e.what();
    } catch (const NumberError& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace korvel::host
