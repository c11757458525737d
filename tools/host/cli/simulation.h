// korvel-host --simulate: simulated boards on the simulated bus, in the tool's own
// process, so that the plug-in built for that bus (korvel-sim.so) finds them; and the
// "sim" commands that play with them (inputs, buttons, PoE words, faults, unplugging).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace korvel::host {

// Checks one --simulate value, "MODEL[:COUNT]" with MODEL basic, extended or poe; an
// empty text when it is fine, else what is wrong.
std::string checkSimulateOption(const std::string& choice);

// Attaches the boards of every choice on ports 1-1, 1-2, ... in order. `note` prints a line.
void attachSimulatedBoards(const std::vector<std::string>& choices,
                           std::function<void(const std::string&)> note);

// Where a board number, as the plug-in numbers its boards, comes from: the USB serial of
// the board with that number, empty when none is known. Set before the command loop.
void setBoardSerialLookup(std::function<std::string(int)> lookup);

// Runs the arguments of one "sim" command; an empty text on success, else the error.
std::string runSimulationCommand(const std::string& arguments);

}  // namespace korvel::host
