// The log lines of a host command document that the parser could not take whole: a
// document that does not parse, or elements it skipped. What is applied is not changed.
#pragma once

#include <cstddef>

#include "board/host_command.h"

namespace korvel {

// Logs at level 50 why `text` gave `command` less than it names.
void noteRefusedParts(const char* text, size_t length, const HostCommand& command);

}  // namespace korvel
