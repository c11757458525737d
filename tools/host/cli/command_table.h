// The commands of korvel-host: the one list that "help" and --help print, and that the
// man page and the walk-through are checked against.
#pragma once

#include <string>
#include <vector>

namespace korvel::host {

struct CommandEntry {
    const char* usage;    // the command's words, then its arguments
    const char* summary;  // what it does, in a line or two
    bool simulated;       // only with --simulate
};

const std::vector<CommandEntry>& commandTable();

// The table as "help" prints it: the host's commands, then the simulated boards'.
std::string commandHelp();

}  // namespace korvel::host
