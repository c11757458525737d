// Texts from boards, INI files and the host become TinyXML attribute values only through
// here: XML 1.0 forbids control characters even as character references, and a strict
// parser rejects a whole document for one stray byte.
#pragma once

#include <string>

namespace korvel {

// The text with every control byte other than tab, line feed and carriage return, every
// byte that is not part of a well-formed UTF-8 sequence, and the non-characters U+FFFE
// and U+FFFF replaced by U+FFFD. TinyXML copies a "&#x" in a value to the document
// as it stands (it takes it for a character reference); here its "&" becomes "&#x26;",
// so the printed value reads back as the text. Any other text comes back unchanged.
std::string xmlSafeText(const std::string& text);

}  // namespace korvel
