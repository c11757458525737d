// What a strict XML 1.0 parser checks and TinyXML does not: that every character, raw or
// as a character reference, is one XML allows, that comments hold no "--", and that no
// declaration or DOCTYPE stands inside the document.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::test {

inline bool isXmlChar(uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The first fault of the printed document and where it is, or an empty text.
inline std::string xmlFault(const std::string& text) {
    const auto at = [&](size_t i) { return "at byte " + std::to_string(i); };
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        uint32_t c = length == 1 ? lead : lead & (0x7Fu >> length);
        if ((lead & 0xC0) == 0x80 || lead > 0xF4 || i + length > text.size()) {
            return "a byte outside UTF-8 " + at(i);
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return "a byte outside UTF-8 " + at(i);
            }
            c = c << 6 | (next & 0x3Fu);
        }
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[length] || !isXmlChar(c)) {
            return "a character XML forbids " + at(i);
        }
        i += length;
    }
    for (size_t i = text.find("&#"); i != std::string::npos; i = text.find("&#", i + 1)) {
        const bool hex = i + 2 < text.size() && text[i + 2] == 'x';
        const size_t end = text.find(';', i);
        const std::string digits = text.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2));
        if (end == std::string::npos || digits.empty() ||
            !isXmlChar(static_cast<uint32_t>(std::stoul(digits, nullptr, hex ? 16 : 10)))) {
            return "a reference to a character XML forbids " + at(i);
        }
    }
    for (size_t i = text.find("<!"); i != std::string::npos; i = text.find("<!", i + 1)) {
        if (text.compare(i, 9, "<![CDATA[") == 0) {
            continue;
        }
        if (text.compare(i, 4, "<!--") != 0) {
            return "a declaration inside the document " + at(i);
        }
        const size_t end = text.find("-->", i + 4);
        if (end == std::string::npos) {
            return "an unclosed comment " + at(i);
        }
        const std::string body = text.substr(i + 4, end - i - 4);
        if (body.find("--") != std::string::npos || (!body.empty() && body.back() == '-')) {
            return "\"--\" in a comment " + at(i);
        }
    }
    if (text.find("<?xml", 1) != std::string::npos) {
        return "an XML declaration inside the document " + at(text.find("<?xml", 1));
    }
    return std::string();
}

}  // namespace korvel::test
