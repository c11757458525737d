// The log lines of a host command document that the parser could not take whole: a
// document that does not parse, or elements it skipped. What is applied is not changed.
#pragma once

#include "board/host_command.h"

namespace korvel {

// Logs at level 50 why the document gave `command` less than it names, as the parser
// reported it in `skips`.
void noteRefusedParts(const HostCommandSkips& skips, const HostCommand& command);

}  // namespace korvel
