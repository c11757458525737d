#include "base/log_text.h"

namespace korvel {

namespace {

bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

void appendEscaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

std::string escapeControlBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isControl(c)) {
            appendEscaped(out, c);
        } else {
            out += ch;
        }
    }
    return out;
}

std::string quotedText(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isControl(c)) {
            appendEscaped(out, c);
        } else {
            if (ch == '"' || ch == '\\') {
                out += '\\';
            }
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string loggableLine(std::string_view line, bool formatEndsInLineFeed) {
    const bool keepEnd = formatEndsInLineFeed && !line.empty() && line.back() == '\n';
    std::string out = escapeControlBytes(keepEnd ? line.substr(0, line.size() - 1) : line);
    if (keepEnd) {
        out += '\n';
    }
    return out;
}

bool isLoggableAsIs(std::string_view line, bool formatEndsInLineFeed) {
    if (formatEndsInLineFeed && !line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    for (const char ch : line) {
        if (isControl(static_cast<unsigned char>(ch))) {
            return false;
        }
    }
    return true;
}

}  // namespace korvel
