// Texts from boards, INI files and the host become TinyXML attribute values only through
// here: XML 1.0 forbids control characters even as character references, and a strict
// parser rejects a whole document for one stray byte.
#pragma once

#include <string>

namespace korvel {

// The text with every control byte other than tab, line feed and carriage return, every
// byte that is not part of a well-formed UTF-8 sequence, and the non-characters U+FFFE
// and U+FFFF replaced by U+FFFD. Any other text comes back unchanged.
std::string xmlSafeText(const std::string& text);

}  // namespace korvel
