#include "cli/command_table.h"

namespace korvel::host {

namespace {

// Summaries start in this column; a longer usage puts its summary on the next line.
constexpr size_t kSummaryColumn = 30;

void appendEntry(std::string& out, const CommandEntry& entry) {
    std::string line = std::string("  ") + entry.usage;
    const std::string indent(kSummaryColumn, ' ');
    if (line.size() + 2 > kSummaryColumn) {
        out += line + "\n";
        line = indent;
    } else {
        line.resize(kSummaryColumn, ' ');
    }
    // The summary's own line breaks continue in the summary column.
    for (const char* c = entry.summary; *c != '\0'; ++c) {
        if (*c == '\n') {
            out += line + "\n";
            line = indent;
        } else {
            line += *c;
        }
    }
    out += line + "\n";
}

}  // namespace

const std::vector<CommandEntry>& commandTable() {
    static const std::vector<CommandEntry> table = {
        {"command XML|@FILE", "write a host command document", false},
        {"command output BOARD N on|off [for SECONDS] [action A]",
         "switch output N (from 0) of board BOARD; \"for\"\nlets it go SECONDS later (action 1 "
         "unless\ngiven); prints the documents it sends",
         false},
        {"command reset BOARD PORT",
         "reset PoE port PORT (from 0) of board BOARD;\nprints the document it sends", false},
        {"command poll", "the same as poll", false},
        {"poll", "ask for a full status report; prints the\ndocument it sends", false},
        {"watchdog", "write a watchdog answer", false},
        {"storage XML|@FILE", "hand over a storage document (IOCTL code 2)", false},
        {"ioctl CODE", "IOCTL with another control code, no data", false},
        {"seek", "call Seek", false},
        {"close", "call Close; waits for IOCTL code 1 and Read\nto return", false},
        {"unload", "close if not yet, call Unload, unload the\nlibrary", false},
        {"sleep SECONDS", "pause", false},
        {"wait TEXT [SECONDS]",
         "wait for a log line or document containing\nTEXT (10 s unless given)", false},
        {"help", "this list", false},
        {"quit", "close, unload and leave (also exit, or the\nend of the input)", false},
        {"sim boards", "list the simulated boards", true},
        {"sim input BOARD N LEVEL", "set input N", true},
        {"sim button BOARD N LEVEL", "set button N", true},
        {"sim psalarm BOARD N LEVEL", "set power-supply alarm N", true},
        {"sim poe BOARD N WORD", "set the status word of PoE port N", true},
        {"sim set BOARD TYPE N VALUE", "set any point, TYPE as in the INI file", true},
        {"sim outputs BOARD", "show what the plug-in has set on the board", true},
        {"sim attach MODEL", "plug a new board (basic, extended or poe)\ninto the next free port",
         true},
        {"sim unplug BOARD", "pull the board out", true},
        {"sim replug BOARD", "plug an unplugged board in again", true},
        {"sim notice BOARD CODE", "the board sends an error notice", true},
        {"sim burst BOARD COUNT", "the board sends COUNT input reports at once", true},
        {"sim watchdog-reset BOARD 0|1", "flag a watchdog restart in the board's\ninformation",
         true},
        {"sim clock BOARD SECONDS",
         "move the board's clock ahead: its watchdog\nruns out that much sooner", true},
        {"sim fault BOARD KIND",
         "make the board misbehave: KIND is silent, late\nMS, badcheck, nopreamble, status "
         "CODE,\nblockcrc or chatter MS; clear ends it",
         true},
    };
    return table;
}

std::string commandHelp() {
    std::string out = "commands:\n";
    for (const CommandEntry& entry : commandTable()) {
        if (!entry.simulated) {
            appendEntry(out, entry);
        }
    }
    out +=
        "simulated boards (with --simulate; BOARD is a port name, 1-1, 1-2, ..., or\n"
        "the plug-in's board number, 1, 2, ...; levels are raw, as the board sends\n"
        "them: a bit point at rest reads 1):\n";
    for (const CommandEntry& entry : commandTable()) {
        if (entry.simulated) {
            appendEntry(out, entry);
        }
    }
    return out;
}

}  // namespace korvel::host
