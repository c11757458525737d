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

}  // namespace korvel
