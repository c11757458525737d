// How deep TinyXML's parser would nest the elements of a text, found without building
// anything. Its recursive descent takes stack frames per element level, so a text from
// outside is measured with this before it is parsed.
//
// The scan follows TinyXML's own reading of a text, not the XML standard: a quoted
// attribute value, a comment, CDATA, a declaration or an unknown "<!...>" hides what it
// holds, and so does whatever TinyXML swallows as one character of text or of a quoted
// value (a numeric entity reaches to the next ';'; after a byte order mark, or after a
// first declaration that names no encoding or UTF-8, a UTF-8 lead byte takes its
// following bytes along; a first declaration naming any other encoding keeps the bytes
// one by one). Where TinyXML would stop with an error the scan goes on, so it never
// finds less depth than the parser would reach.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel {

// Outside documents (korvel.xml, storage documents) nest a handful of levels; this
// leaves room and keeps the parser's stack use small.
constexpr std::size_t kMaxXmlNesting = 256;

// The nesting of the deepest element of text, read up to its first NUL as TinyXML does:
// a root element is at 1, and a self-closing element counts like one with content.
// Stops counting once the nesting exceeds limit, returning limit + 1.
std::size_t xmlNesting(std::string_view text, std::size_t limit = kMaxXmlNesting);

}  // namespace korvel
