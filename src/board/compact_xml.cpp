/*
 * Appends the document to one string, keeping a stack of the open elements' names and a flag for a
 * start tag that still lacks its end. That end is put off until a child or the close shows which
 * form it needs, `>` or ` />`. Attributes therefore have to follow their open() before any child
 * is written.
 */
#include "board/compact_xml.h"

#include <stdexcept>

namespace korvel {

void CompactXml::endStartTag() {
    if (inStartTag_) {
        out_ += '>';
        inStartTag_ = false;
    }
}

void CompactXml::open(const char* name) {
    // Checked before anything is written, so a refused element leaves text and depth as they were.
    if (depth_ == kDepth) {
        throw std::length_error("CompactXml: elements nested too deep");
    }
    endStartTag();
    out_ += '<';
    out_ += name;
    open_[depth_++] = name;
    inStartTag_ = true;
}

void CompactXml::attribute(const char* name, int32_t value) {
    char digits[12];
    size_t n = 0;
    // In unsigned arithmetic: the most negative value has no positive counterpart.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Digits come out lowest first: 120 is stored as 0, 2, 1 and read back in reverse below.
    // Testing at the end gives 0 its one digit.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0);
    out_ += ' ';
    out_ += name;
    out_ += "=\"";
    if (value < 0) {
        out_ += '-';
    }
    while (n != 0) {
        out_ += digits[--n];
    }
    out_ += '"';
}

void CompactXml::attribute(const char* name, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    const char quote = text.find('"') == std::string_view::npos ? '"' : '\'';
    out_ += ' ';
    out_ += name;
    out_ += '=';
    out_ += quote;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '&':
                out_ += "&amp;";
                break;
            case '<':
                out_ += "&lt;";
                break;
            case '>':
                out_ += "&gt;";
                break;
            case '"':
                out_ += "&quot;";
                break;
            case '\'':
                out_ += "&apos;";
                break;
            default:
                if (c < 0x20) {
                    // Two digits even for small values: a line feed becomes `&#x0A;`.
                    out_ += "&#x";
                    out_ += kHex[c >> 4];
                    out_ += kHex[c & 0x0F];
                    out_ += ';';
                } else {
                    out_ += ch;
                }
                break;
        }
    }
    out_ += quote;
}

void CompactXml::printedElement(std::string_view element) {
    endStartTag();
    out_ += element;
}

void CompactXml::close() {
    if (depth_ == 0) {
        return;
    }
    const char* name = open_[--depth_];
    if (inStartTag_) {
        out_ += " />";
        inStartTag_ = false;
        return;
    }
    out_ += "</";
    out_ += name;
    out_ += '>';
}

void CompactXml::finish() {
    while (depth_ != 0) {
        close();
    }
}

void CompactXml::rewind(const Mark& mark) {
    // The names need no restoring: those below mark.depth still stand in open_, as their elements
    // have stayed open.
    out_.resize(mark.size);
    depth_ = mark.depth;
    inStartTag_ = mark.inStartTag;
}

}  // namespace korvel
