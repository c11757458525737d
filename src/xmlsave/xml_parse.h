// Parsing with TinyXML without letting it read past the text. In UTF-8 mode TinyXML takes
// a lead byte together with the continuation bytes its value announces, unchecked: a text
// that ends in a lead byte (a damaged korvel.xml, a hostile document) makes it step over
// the terminating zero and read beyond the buffer. These give it zeros to land on.
#pragma once

#include <tinyxml.h>

#include <string>

namespace korvel {

// As doc.Parse(text.c_str()); the text ends at its first zero byte, as there.
void parseXmlText(TiXmlDocument& doc, const std::string& text);

// As doc.LoadFile(path): the document emptied, the file's bytes up to the first zero, line
// ends "\r\n" and "\r" made "\n", then parsed. False with TIXML_ERROR_OPENING_FILE when it cannot
// be read.
bool loadXmlFile(TiXmlDocument& doc, const std::string& path);

}  // namespace korvel
