// The tree-less printer against TinyXML's own compact printing of the same document.
#include "board/compact_xml.h"

#include <climits>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace korvel {
namespace {

const char* const kNames[] = {"Kalo", "Devices", "Device", "Trigger", "Input", "PoE", "Port"};
const char* const kAttributes[] = {"Number", "ID", "Alarm", "Time"};
const int32_t kValues[] = {0, 1, -1, 9, 10, 4390912, INT_MAX, INT_MIN, -2147483647};

std::string printed(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    return printer.Str();
}

// One random element with attributes and children, in both printers at once.
void grow(std::mt19937& random, int depth, TiXmlNode& parent, CompactXml& xml) {
    const char* name = kNames[random() % 7];
    auto* element = new TiXmlElement(name);
    xml.open(name);
    const int attributes = static_cast<int>(random() % 4);
    for (int a = 0; a < attributes; ++a) {
        const int32_t value = kValues[random() % 9];
        element->SetAttribute(kAttributes[a], value);
        xml.attribute(kAttributes[a], value);
    }
    parent.LinkEndChild(element);
    const int children = depth < 6 ? static_cast<int>(random() % 3) : 0;
    for (int c = 0; c < children; ++c) {
        grow(random, depth + 1, *element, xml);
    }
    xml.close();
}

TEST(CompactXml, PrintsWhatTinyXmlPrints) {
    std::mt19937 random(7);
    std::string text;
    for (int round = 0; round < 500; ++round) {
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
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
