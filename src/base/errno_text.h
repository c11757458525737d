// An errno as log lines and failure texts give it: the number, which scripts and old
// logs know, and the system's words, which the person reading the log needs.
#pragma once

#include <string>

namespace korvel {

// The system's words alone: "Permission denied".
std::string errnoMeaning(int error);

// "13 (Permission denied)".
std::string errnoWords(int error);

}  // namespace korvel
