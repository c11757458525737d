#include "xmlsave/xml_nesting.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>

namespace korvel {
namespace {

bool isSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// TinyXML takes every byte from 127 up as a letter.
bool isLetter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 127 || std::isalpha(byte) != 0;
}

bool isNameStart(char c) {
    return isLetter(c) || c == '_';
}

bool isNameChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 127 || std::isalnum(byte) != 0 || c == '_' || c == '-' || c == '.' || c == ':';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes TinyXML takes as one character in UTF-8 mode, whatever follows the lead byte.
std::size_t utf8Length(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0xC2 && byte <= 0xDF) {
        return 2;
    }
    if (byte >= 0xE0 && byte <= 0xEF) {
        return 3;
    }
    if (byte >= 0xF0 && byte <= 0xF4) {
        return 4;
    }
    return 1;
}

// TinyXML's choice after the first declaration: UTF-8 for no encoding, or one whose name
// begins with UTF-8 or UTF8 in any case (up to a NUL a character reference put there);
// byte by byte for any other.
bool readsAsUtf8(std::string encoding) {
    encoding.resize(std::min(encoding.size(), encoding.find('\0')));
    const auto startsWith = [&encoding](std::string_view name) {
        if (encoding.size() < name.size()) {
            return false;
        }
        for (std::size_t k = 0; k < name.size(); ++k) {
            if (std::tolower(static_cast<unsigned char>(encoding[k])) != name[k]) {
                return false;
            }
        }
        return true;
    };
    return encoding.empty() || startsWith("utf-8") || startsWith("utf8");
}

// One pass over the text in one of TinyXML's two ways of reading characters.
class NestingScan {
  public:
    NestingScan(std::string_view text, std::size_t limit, bool utf8, bool declarationSetsReading)
        : text_(text),
          limit_(limit),
          utf8_(utf8),
          declarationSetsReading_(declarationSetsReading) {}

    std::size_t deepest() {
        const std::size_t n = text_.size();
        std::size_t depth = 0;
        std::size_t deepest = 0;
        std::size_t i = 0;
        while (i < n) {
            if (text_[i] != '<') {
                i = textEnd(i, '<');
            } else if (at(i, "</")) {
                depth -= depth > 0 ? 1 : 0;
                i = after(i + 2, ">");
            } else if (atIgnoringCase(i, "<?xml")) {
                // The document's first declaration sets how the rest is read.
                const bool first = depth == 0 && declarationSetsReading_;
                std::string encoding;
                i = declarationEnd(i + 5, first ? &encoding : nullptr);
                if (first) {
                    utf8_ = readsAsUtf8(encoding);
                    declarationSetsReading_ = false;
                }
            } else if (at(i, "<!--")) {
                i = after(i + 4, "-->");
            } else if (at(i, "<![CDATA[")) {
                i = after(i + 9, "]]>");
            } else if (i + 1 < n && isNameStart(text_[i + 1])) {
                bool selfClosing = false;
                i = tagEnd(i + 1, &selfClosing);
                deepest = std::max(deepest, depth + 1);
                if (deepest > limit_) {
                    return limit_ + 1;
                }
                depth += selfClosing ? 0 : 1;
            } else {
                i = after(i + 1, ">");  // "<!DOCTYPE", "<?other", "< ": up to the first '>'
            }
        }
        return deepest;
    }

  private:
    bool at(std::size_t i, std::string_view token) const {
        return text_.substr(i, token.size()) == token;
    }

    bool atIgnoringCase(std::size_t i, std::string_view token) const {
        if (text_.size() - i < token.size()) {
            return false;
        }
        for (std::size_t k = 0; k < token.size(); ++k) {
            if (std::tolower(static_cast<unsigned char>(text_[i + k])) != token[k]) {
                return false;
            }
        }
        return true;
    }

    // Just past the first token at or after from; the end when there is none.
    std::size_t after(std::size_t from, std::string_view token) const {
        const std::size_t found = text_.find(token, from);
        return found == std::string_view::npos ? text_.size() : found + token.size();
    }

    std::size_t skipSpace(std::size_t i) const {
        const std::size_t n = text_.size();
        while (i < n) {
            // UTF-8 mode passes over byte order marks (and two non-characters) as blanks.
            if (utf8_ && n - i >= 3 && text_[i] == '\xEF' &&
                ((text_[i + 1] == '\xBB' && text_[i + 2] == '\xBF') ||
                 (text_[i + 1] == '\xBF' && (text_[i + 2] == '\xBE' || text_[i + 2] == '\xBF')))) {
                i += 3;
            } else if (isSpace(text_[i])) {
                ++i;
            } else {
                break;
            }
        }
        return i;
    }

    // The first ';' at or after from. The scan only moves forward, so one search serves
    // every entity before that ';'.
    std::size_t semicolonFrom(std::size_t from) {
        if (!semicolonSearched_ || (semicolon_ != std::string_view::npos && semicolon_ < from)) {
            semicolon_ = text_.find(';', from);
            semicolonSearched_ = true;
            hexStop_ = decimalStop_ = std::string_view::npos;
        }
        return semicolon_;
    }

    // Where the walk back from before the ';' stops: the nearest byte that is no digit.
    std::size_t walkBack(std::size_t semicolon, bool hex) {
        std::size_t& stop = hex ? hexStop_ : decimalStop_;
        if (stop == std::string_view::npos) {
            stop = semicolon - 1;
            while (hex ? isHexDigit(text_[stop]) : isDigit(text_[stop])) {
                --stop;
            }
        }
        return stop;
    }

    // Just past the character TinyXML reads for the '&' at i. A numeric entity runs to
    // the next ';' when the bytes after its last 'x' (or '#') are all digits, whatever
    // lies between; otherwise the parse fails there and one byte will do.
    std::size_t entityEnd(std::size_t i) {
        const std::size_t n = text_.size();
        if (n - i < 3 || text_[i + 1] != '#') {
            return i + 1;
        }
        const bool hex = text_[i + 2] == 'x';
        if (hex && n - i < 4) {
            return i + 1;
        }
        const std::size_t semicolon = semicolonFrom(i + (hex ? 3 : 2));
        if (semicolon == std::string_view::npos) {
            return i + 1;
        }
        return text_[walkBack(semicolon, hex)] == (hex ? 'x' : '#') ? semicolon + 1 : i + 1;
    }

    // The byte TinyXML makes of the numeric entity from i to end, outside UTF-8 mode: the
    // low byte of its value, which it sums with wrapping arithmetic.
    char numericEntityByte(std::size_t i, std::size_t end) const {
        const bool hex = text_[i + 2] == 'x';
        std::uint32_t value = 0;
        std::uint32_t scale = 1;
        for (std::size_t k = end - 2; text_[k] != (hex ? 'x' : '#'); --k) {
            const char c = text_[k];
            const std::uint32_t digit = isDigit(c) ? static_cast<std::uint32_t>(c - '0')
                                        : c >= 'a' ? static_cast<std::uint32_t>(c - 'a' + 10)
                                                   : static_cast<std::uint32_t>(c - 'A' + 10);
            value += scale * digit;
            scale *= hex ? 16 : 10;
        }
        return static_cast<char>(value & 0xFF);
    }

    // entityEnd, adding what TinyXML reads for the '&' at i to value: a named entity's
    // character, a numeric one's byte, nothing for an '&' it does not know.
    std::size_t entityEnd(std::size_t i, std::string& value) {
        const std::size_t end = entityEnd(i);
        if (end > i + 1) {
            value += numericEntityByte(i, end);
            return end;
        }
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& [name, c] : kNamed) {
            if (at(i, name)) {
                value += c;
                return i + name.size();
            }
        }
        return i + 1;  // a broken numeric entity ends the parse; its byte does not matter
    }

    // The position of stop, read as TinyXML reads text and quoted values, or the end.
    // When value is given, what TinyXML reads up to there is added to it.
    std::size_t textEnd(std::size_t i, char stop, std::string* value = nullptr) {
        const std::size_t n = text_.size();
        while (i < n && text_[i] != stop) {
            if (text_[i] == '&') {
                i = value != nullptr ? entityEnd(i, *value) : entityEnd(i);
            } else {
                const std::size_t length = utf8_ ? utf8Length(text_[i]) : 1;
                if (value != nullptr) {
                    value->append(text_.substr(i, length));
                }
                i += length;
            }
        }
        return std::min(i, n);
    }

    // Past a name, '=' and its value, as in a tag or a declaration. Where TinyXML would
    // fail, at least one byte is passed over. When value is given, it gets the value as
    // TinyXML reads it.
    std::size_t attributeEnd(std::size_t i, std::string* value = nullptr) {
        const std::size_t n = text_.size();
        if (!isNameStart(text_[i])) {
            return i + 1;
        }
        while (i < n && isNameChar(text_[i])) {
            ++i;
        }
        i = skipSpace(i);
        if (i >= n || text_[i] != '=') {
            return i;
        }
        i = skipSpace(i + 1);
        if (value != nullptr) {
            value->clear();
        }
        if (i < n && (text_[i] == '"' || text_[i] == '\'')) {
            const std::size_t close = textEnd(i + 1, text_[i], value);
            return close < n ? close + 1 : n;
        }
        const std::size_t start = i;
        while (i < n && !isSpace(text_[i]) && text_[i] != '/' && text_[i] != '>') {
            ++i;
        }
        if (value != nullptr) {
            value->assign(text_.substr(start, i - start));
        }
        return i;
    }

    // From the name of a start tag to just past its end.
    std::size_t tagEnd(std::size_t i, bool* selfClosing) {
        const std::size_t n = text_.size();
        while (i < n && isNameChar(text_[i])) {
            ++i;
        }
        while (true) {
            i = skipSpace(i);
            if (i >= n) {
                return n;
            }
            if (text_[i] == '>') {
                return i + 1;
            }
            if (text_[i] == '/') {
                if (i + 1 < n && text_[i + 1] == '>') {
                    *selfClosing = true;
                    return i + 2;
                }
                ++i;
            } else {
                i = attributeEnd(i);
            }
        }
    }

    // From after "<?xml" to just past the declaration. Only values of the attributes
    // TinyXML looks for are read as quoted; anything else ends at the first '>'. When
    // encoding is given, it gets the value of the last attribute TinyXML takes as the
    // encoding (its name need only begin with "encoding").
    std::size_t declarationEnd(std::size_t i, std::string* encoding) {
        const std::size_t n = text_.size();
        while (i < n) {
            if (text_[i] == '>') {
                return i + 1;
            }
            i = skipSpace(i);
            if (atIgnoringCase(i, "version")) {
                i = attributeEnd(i);
            } else if (atIgnoringCase(i, "encoding")) {
                i = attributeEnd(i, encoding);
            } else if (atIgnoringCase(i, "standalone")) {
                i = attributeEnd(i);
            } else {
                while (i < n && text_[i] != '>' && !isSpace(text_[i])) {
                    ++i;
                }
            }
        }
        return n;
    }

    std::string_view text_;
    std::size_t limit_;
    bool utf8_;
    bool declarationSetsReading_;
    std::size_t semicolon_ = std::string_view::npos;
    bool semicolonSearched_ = false;
    std::size_t hexStop_ = std::string_view::npos;
    std::size_t decimalStop_ = std::string_view::npos;
};

}  // namespace

std::size_t xmlNesting(std::string_view text, std::size_t limit) {
    text = text.substr(0, text.find('\0'));
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        return NestingScan(text, limit, true, false).deepest();
    }
    // Without a byte order mark TinyXML reads bytes one by one until the document's
    // first declaration; from there on as UTF-8, unless that declaration names another
    // encoding. The scan follows that choice, and takes the deeper of it and the bytes
    // read one by one throughout.
    return std::max(NestingScan(text, limit, false, false).deepest(),
                    NestingScan(text, limit, false, true).deepest());
}

}  // namespace korvel
