// The commands of korvel-host, one a line, typed or read from a script.
#pragma once

#include <istream>

#include "cli/printer.h"
#include "cli/stand_in.h"
#include "service_recorder.h"

namespace korvel::host {

// Runs commands until the input ends or "quit"; then the plug-in is unloaded. In a
// script, an unknown command or a "wait" that times out ends the run. Returns the exit
// status: 0, or 1 after such a failure.
int runCommandLoop(std::istream& in, bool script, HostStandIn& standIn,
                   HostServiceRecorder& recorder, RequestPrinter& printer);

// The commands, for "help".
const char* commandHelp();

}  // namespace korvel::host
