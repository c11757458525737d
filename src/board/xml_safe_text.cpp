/*
 * Replaces whatever XML 1.0 does not allow in a text, and applies that to a whole TinyXML element
 * tree. The text pass walks the bytes and asks at each position for the length of a valid
 * character: it copies that many bytes, or writes U+FFFD and moves on by one. The tree pass works
 * on a deep copy, so the source element is not changed, and it uses the text pass for names,
 * values, texts and comments.
 */
#include "board/xml_safe_text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korvel {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence of an XML character at text[at], or 0.
size_t sequenceLength(const std::string& text, size_t at) {
    const size_t left = text.size() - at;
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[at + k]); };
    const uint8_t lead = byte(0);
    if (lead < 0x80) {
        return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
    }
    size_t length = 0;
    uint8_t low = 0x80;  // range of the second byte
    uint8_t high = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII; a stray
    // continuation byte ends in the last branch.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // After 0xE0 a second byte below 0xA0 would be an overlong form. After 0xED one above 0x9F
        // would be a surrogate: ED A0 80 is U+D800.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // The length is tested first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (left < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (size_t k = 2; k < length; ++k) {
        if (!isContinuation(byte(k))) {
            return 0;
        }
    }
    // EF BF BD, the replacement itself, passes, so text already made safe comes through a second
    // pass unchanged.
    if (length == 3 && lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) {
        return 0;  // U+FFFE, U+FFFF
    }
    return length;
}

// A comment may neither hold "--" nor end with '-'.
std::string safeComment(const std::string& text) {
    std::string out;
    for (const char c : xmlSafeText(text)) {
        // Compares with the output, not the input, so a run is split throughout: "---" becomes "-
        // - -", and the step after the loop adds a final space.
        if (c == '-' && !out.empty() && out.back() == '-') {
            out += ' ';
        }
        out += c;
    }
    if (!out.empty() && out.back() == '-') {
        out += ' ';
    }
    return out;
}

void makeElementSafe(TiXmlElement& element) {
    element.SetValue(xmlSafeText(element.ValueStr()));
    // Names that differed only in replaced bytes may now be equal, and a parser refuses a
    // repeated attribute: the first keeps the name. Rebuilt, since TinyXML removes by name.
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) {
        std::string name = xmlSafeText(a->NameTStr());
        const bool repeated =
            std::any_of(attributes.begin(), attributes.end(),
                        [&name](const auto& earlier) { return earlier.first == name; });
        if (!repeated) {
            attributes.emplace_back(std::move(name), xmlSafeText(a->ValueStr()));
        }
    }
    while (element.FirstAttribute() != nullptr) {
        element.RemoveAttribute(element.FirstAttribute()->NameTStr());  // the first of that name
    }
    // SetAttribute would overwrite the value of an equal name, which is why repeats were dropped
    // above.
    for (const auto& [name, value] : attributes) {
        element.SetAttribute(name, value);
    }
}

}  // namespace

std::string xmlSafeText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const size_t length = sequenceLength(text, at);
        if (length == 0) {
            out += kReplacement;
            // Skips one byte only, so a valid character after a broken lead byte survives: C3 41
            // gives U+FFFD and "A".
            ++at;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

std::unique_ptr<TiXmlElement> xmlSafeCopy(const TiXmlElement& element) {
    auto copy = std::make_unique<TiXmlElement>(element);
    // Elements still to be made safe. Each is changed in place, so the order of visits does not
    // affect the result.
    std::vector<TiXmlElement*> pending{copy.get()};
    while (!pending.empty()) {
        TiXmlElement* current = pending.back();
        pending.pop_back();
        makeElementSafe(*current);
        TiXmlNode* child = current->FirstChild();
        while (child != nullptr) {
            // Fetched before the switch, because RemoveChild deletes the child.
            TiXmlNode* next = child->NextSibling();
            switch (child->Type()) {
                case TiXmlNode::TINYXML_ELEMENT:
                    pending.push_back(child->ToElement());
                    break;
                case TiXmlNode::TINYXML_TEXT:
                    child->SetValue(xmlSafeText(child->ValueStr()));
                    break;
                case TiXmlNode::TINYXML_COMMENT:
                    child->SetValue(safeComment(child->ValueStr()));
                    break;
                default:
                    current->RemoveChild(child);
                    break;
            }
            child = next;
        }
    }
    return copy;
}

}  // namespace korvel
