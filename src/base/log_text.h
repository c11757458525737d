// Outside text in log lines: names and texts chosen by other programs, boards or the host
// (process names, USB serial and product strings, board texts, file names) must not
// steer the terminal or the log that shows them, nor forge a line of their own.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Bytes below 0x20 and 0x7F as \xHH (lower-case hex); every other byte as it is.
std::string escapeControlBytes(std::string_view text);

// The text in double quotes, for a name inside a line: '"' and '\' get a backslash, and
// control bytes are escaped as above, so the name cannot close its quotes or fake an escape.
std::string quotedText(std::string_view text);

// A whole formatted log line: control bytes escaped, except the line feed that ends it
// when its format ends with one (a line of the plug-in's own).
std::string loggableLine(std::string_view line, bool formatEndsInLineFeed);

// Whether loggableLine would give the line back unchanged.
bool isLoggableAsIs(std::string_view line, bool formatEndsInLineFeed);

}  // namespace korvel
