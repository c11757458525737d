#include "xmlsave/xml_parse.h"

#include <cstdio>

namespace korvel {

namespace {

// The longest step TinyXML takes from a lead byte is four bytes.
constexpr size_t kLandingZeros = 4;

}  // namespace

void parseXmlText(TiXmlDocument& doc, const std::string& text) {
    std::string padded = text.substr(0, text.find('\0'));
    padded.append(kLandingZeros, '\0');
    doc.Parse(padded.c_str());
}

bool loadXmlFile(TiXmlDocument& doc, const std::string& path) {
    // What TinyXML's LoadFile does first: the name, and no content of an earlier load.
    doc.SetValue(path);
    doc.Clear();
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::string bytes;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        bytes.append(buffer, n);
    }
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    std::string text;
    text.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size() && bytes[i] != '\0'; ++i) {
        if (bytes[i] == '\r') {
            text.push_back('\n');
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') {
                ++i;
            }
        } else {
            text.push_back(bytes[i]);
        }
    }
    parseXmlText(doc, text);
    return !doc.Error();
}

}  // namespace korvel
