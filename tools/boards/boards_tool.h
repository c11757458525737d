// korvel-boards: the command line, shared by the tool on the real bus and the one on the
// simulated bus (which korvel-boards runs for --simulate).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvel::boards {

struct ToolSetup {
    bool simulated = false;
    std::string defaultIni;
    // Attaches the --simulate boards (simulated bus only); returns what is wrong, or "".
    std::function<std::string(const std::vector<std::string>&)> attach;
    // Handles one line of stdin during --watch (simulated bus only: "input N LEVEL").
    std::function<std::string(const std::string& port, const std::string& line)> feed;
};

int runBoardsTool(int argc, char* argv[], const ToolSetup& setup);

}  // namespace korvel::boards
