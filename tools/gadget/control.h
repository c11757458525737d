// Commands that change what the board sees while the gadget runs, so that a test can
// make the board speak unasked. One command a line; each gets one answer line on stdout,
// "ok" or "refused <why>" (a query answers with what it asked for):
//   input INDEX LEVEL      raw level (0 or 1) of an input
//   point TYPE INDEX RAW   raw level of any point; TYPE is its list, as in setPoint
//   notice CODE            an error notice (command 0), CODE a signed 8-bit value
//   burst N                N input reports of window 0 (1 to 1000)
//   outputs                "outputs L0 L1 ...": the raw levels the host has set
#pragma once

#include <string>

#include "boardsim/board_model.h"

namespace korvel::gadget {

// Carries out one command line and returns its answer (without a newline).
std::string runCommand(boardsim::BoardModel& board, const std::string& line);

// Runs the commands read from `fd` until it ends or fails.
void serveCommands(int fd, boardsim::BoardModel& board);

}  // namespace korvel::gadget
