#include "xmlsave/checked_parse.h"

namespace korvel {

XmlParse parseXmlChecked(TiXmlDocument& doc, std::string text, std::string* errorText) {
    doc.Clear();
    doc.ClearError();
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    if (xmlNesting(text) > kMaxXmlNesting) {
        doc.SetError(TiXmlBase::TIXML_ERROR, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        if (errorText != nullptr) {
            *errorText = "elements nested deeper than " + std::to_string(kMaxXmlNesting);
        }
        return XmlParse::tooDeep;
    }
    // TinyXML takes a UTF-8 lead byte's followers without looking at them, so a lead byte
    // at the end would carry it past the terminator; the padding stops it there.
    text.append(3, '\0');
    doc.Parse(text.c_str());
    if (!doc.Error()) {
        return XmlParse::parsed;
    }
    if (errorText != nullptr) {
        *errorText =
            std::string(doc.ErrorDesc()) + " (line " + std::to_string(doc.ErrorRow()) + ")";
    }
    return XmlParse::malformed;
}

}  // namespace korvel
