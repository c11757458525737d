// The tree-less printer against TinyXML's own compact printing of the same document,
// hostile attribute texts included.
#include "board/compact_xml.h"

#include <climits>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace korvel {
namespace {

// Grows random documents on two sides at once, a TinyXML tree and CompactXml, and expects the same
// bytes from both. grow() recurses over the elements, addAttributes() fills them, and printed()
// turns the finished tree into the reference text. One random generator drives every choice, so a
// value has to be drawn once and then handed to both sides. A second test checks that the caller's
// string is reused and that the depth limit holds.
const char* const kNames[] = {"Kalo", "Devices", "Device", "Trigger", "Input", "PoE", "Port"};
const char* const kAttributes[] = {"Number", "ID", "Alarm", "Time"};
// The draws below repeat the table sizes as plain numbers (7 names, 9 values, 8 texts). An entry
// added without raising its modulus is not drawn; one removed lets the index run past the end.
const int32_t kValues[] = {0, 1, -1, 9, 10, 4390912, INT_MAX, INT_MIN, -2147483647};
const char* const kTexts[] = {
    "",
    "Board number 2 is in use by SIM-X2",
    "a&b<c>d\"e'f",
    "only 'single' quotes",
    "&amp; &#x41; &#x &#",
    "\t\n\r\x01\x1f\x7f",
    "B\xC3\xA4r \xEF\xBF\xBD \xC3 \xFF",
    "]]> -- <!-- ?>",
};

std::string printed(const TiXmlNode& node) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    node.Accept(&printer);
    return printer.Str();
}

// A text of random bytes, NUL included.
std::string randomBytes(std::mt19937& random) {
    std::string text(random() % 12, '\0');
    for (char& c : text) {
        c = static_cast<char>(random() % 256);
    }
    return text;
}

void addAttributes(std::mt19937& random, TiXmlElement& element, CompactXml& xml) {
    // Gives 0 to 3 attributes. The loop index picks the name, so no name comes twice in an
    // element; TinyXML would replace the earlier value instead of adding a second one.
    const int attributes = static_cast<int>(random() % 4);
    for (int a = 0; a < attributes; ++a) {
        switch (random() % 3) {
            case 0: {
                const int32_t value = kValues[random() % 9];
                element.SetAttribute(kAttributes[a], value);
                xml.attribute(kAttributes[a], value);
                break;
            }
            case 1: {
                const std::string text = kTexts[random() % 8];
                element.SetAttribute(kAttributes[a], text);
                xml.attribute(kAttributes[a], text);
                break;
            }
            default: {
                const std::string text = randomBytes(random);
                element.SetAttribute(kAttributes[a], text);
                xml.attribute(kAttributes[a], text);
                break;
            }
        }
    }
}

// One random element with attributes and children, in both printers at once. Now and
// then a child printed apart and handed over whole, or one written and taken back.
void grow(std::mt19937& random, int depth, TiXmlNode& parent, CompactXml& xml) {
    const char* name = kNames[random() % 7];
    auto* element = new TiXmlElement(name);
    xml.open(name);
    addAttributes(random, *element, xml);
    parent.LinkEndChild(element);
    // Elements at depth 6 get no children, which ends the recursion with at most seven elements
    // open.
    const int children = depth < 6 ? static_cast<int>(random() % 3) : 0;
    for (int c = 0; c < children; ++c) {
        switch (random() % 8) {
            case 0: {
                // Linked, not copied: a copy of a TinyXML element cuts its texts at NUL.
                auto* apart = new TiXmlElement(kNames[random() % 7]);
                std::string ignored;
                CompactXml scratch(ignored);
                addAttributes(random, *apart, scratch);
                xml.printedElement(printed(*apart));
                element->LinkEndChild(apart);
                break;
            }
            case 1: {
                // The parent's start tag may still be unfinished here. If the dropped child was
                // its only one, the rewind has to bring back that state too, since the tree prints
                // the parent as an empty element.
                const CompactXml::Mark mark = xml.mark();
                TiXmlElement dropped("Dropped");
                grow(random, depth + 1, dropped, xml);
                xml.rewind(mark);
                break;
            }
            default:
                grow(random, depth + 1, *element, xml);
                break;
        }
    }
    xml.close();
}

TEST(CompactXml, PrintsWhatTinyXmlPrints) {
    std::mt19937 random(7);
    std::string text;
    for (int round = 0; round < 500; ++round) {
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        // The same string serves all 500 rounds, so anything left over from the round before would
        // fail the comparison.
        CompactXml xml(text);
        xml.declaration();
        grow(random, 0, document, xml);
        xml.finish();
        ASSERT_EQ(text, printed(document)) << round;
    }
}

TEST(CompactXml, ReusesItsTextAndRefusesDeeperThanItsStack) {
    std::string text;
    text.reserve(256);
    const char* const before = text.data();
    {
        CompactXml xml(text);
        xml.open("A");
        xml.attribute("N", INT_MIN);
        // Finishes with "A" still open: the expected text shows that finish() closes it.
        xml.finish();
    }
    EXPECT_EQ(text, "<A N=\"-2147483648\" />");
    EXPECT_EQ(text.data(), before);
    CompactXml deep(text);
    for (size_t i = 0; i < CompactXml::kDepth; ++i) {
        deep.open("D");
    }
    EXPECT_THROW(deep.open("D"), std::length_error);
}

}  // namespace
}  // namespace korvel
