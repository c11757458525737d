// The commands of korvel-host, one a line, typed or read from a script.
#pragma once

#include <string>

#include "cli/interruption.h"
#include "cli/line_reader.h"
#include "cli/printer.h"
#include "cli/stand_in.h"
#include "service_recorder.h"

namespace korvel::host {

// Runs commands until the input ends, "quit" or a signal; then the plug-in is closed and
// unloaded. In a script, an unknown command or a "wait" that times out ends the run.
// Errors go to the printer's error stream. Returns the exit status: 0, 1 after such a
// failure, or 128 + the signal's number.
int runCommandLoop(LineReader& in, bool script, HostStandIn& standIn, HostServiceRecorder& recorder,
                   RequestPrinter& printer, Interruption& interruption);

}  // namespace korvel::host
