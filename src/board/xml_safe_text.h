// Every text from a board, an INI file, korvel.xml or the host enters a TinyXML document
// only through here: XML 1.0 forbids control characters even as character references,
// and a strict parser rejects a whole document for one stray byte.
#pragma once

#include <memory>
#include <string>

#include <tinyxml.h>

namespace korvel {

// The text with every control byte other than tab, line feed and carriage return, every
// byte that is not part of a well-formed UTF-8 sequence, and the non-characters U+FFFE
// and U+FFFF replaced by U+FFFD. Any other text comes back unchanged.
std::string xmlSafeText(const std::string& text);

// A deep copy of an element read from a file, safe to print: every name, attribute value,
// text and comment through xmlSafeText, no "--" inside a comment, and nothing of what
// TinyXML keeps unread (declarations, DOCTYPE and other "<!" or "<?" markup), which has
// no place inside an element. Elements, attributes and their order stay as they were, but
// for an attribute whose name, made safe, repeats an earlier one's: it is dropped.
std::unique_ptr<TiXmlElement> xmlSafeCopy(const TiXmlElement& element);

}  // namespace korvel
