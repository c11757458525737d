// Parsing XML that comes from outside (korvel.xml, a document the host hands over) so
// that no text takes TinyXML's recursive parser deeper than kMaxXmlNesting: deeper text
// would overflow the stack of the thread that parses it.
#pragma once

#include <tinyxml.h>

#include <string>

#include "xmlsave/xml_nesting.h"

namespace korvel {

enum class XmlParse {
    parsed,
    malformed,  // TinyXML's error is in the document
    tooDeep,    // refused unparsed
};

// Clears doc and parses text into it, up to the text's first NUL. Text nested deeper than
// kMaxXmlNesting is refused before TinyXML sees it: doc stays empty with TinyXML's
// generic error. On a failure errorText, when given, gets the reason: TinyXML's
// description with its line, or "elements nested deeper than 256".
XmlParse parseXmlChecked(TiXmlDocument& doc, std::string text, std::string* errorText = nullptr);

}  // namespace korvel
