// What korvel-boards shows of each attached board, found without changing anything: the
// board INI file is only read, and each board is opened only as the plug-in's enumeration
// opens it, to read its identity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel::boards {

struct BoardEntry {
    std::string serial;    // USB serial
    std::string port;      // sysfs port name, empty when unknown
    int32_t section = -1;  // INI section number (device<N>); -1: none yet
    std::string type;
    std::string firmware;
    std::string name;
    // The points the plug-in uses: the board's own, cut by the INI section's limits.
    uint32_t inputs = 0, outputs = 0, buttons = 0, psalarms = 0, poePorts = 0;
    // The board's own counts, before the limits.
    uint32_t boardInputs = 0, boardOutputs = 0, boardButtons = 0, boardPsalarms = 0,
             boardPoePorts = 0;
    enum class State { Free, Busy, Unavailable } state = State::Free;
    int holderPid = 0;   // of a busy board, when known
    std::string reason;  // why a board cannot be opened
    int error = 0;       // errno of that, when known

    // The number the host sees: the INI section + 1; 0 without a section.
    int32_t number() const { return section + 1; }
};

// The boards attached now, in port order, with the sections and limits the INI file at
// `iniPath` gives them. When that file exists but cannot be used, `iniProblem` gets the
// line the plug-in logs for it, and no board has a section.
std::vector<BoardEntry> listBoards(const std::string& iniPath, std::string& iniProblem);

std::string formatTable(const std::vector<BoardEntry>& boards);
std::string formatJson(const std::vector<BoardEntry>& boards);

// The board that `which` names: its host number, USB serial or port name; null when none.
const BoardEntry* findBoard(const std::vector<BoardEntry>& boards, const std::string& which);

}  // namespace korvel::boards
