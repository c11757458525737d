// A placeholder's element comes from korvel.xml as it was; what the board prints of it must
// read back as one document whatever bytes the file held (a fuzzer's find: a stray UTF-8
// lead byte in a text swallowed the "<" of the next tag when printed unchanged).
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "board/trigger_board.h"
#include "board_sim.h"

namespace korvel::test {
namespace {

class PlaceholderTextTest : public BoardTest {
  protected:
    // The printed document of the placeholder's element inside "Devices", with the bare
    // declaration of every document for the host (which makes TinyXML read it as UTF-8).
    std::string printed(const TiXmlElement& config) {
        CTriggerBoard board(io_, actions_, documents_.sink(), config);
        TiXmlDocument document;
        document.LinkEndChild(new TiXmlDeclaration("", "", ""));
        TiXmlElement* devices = document.LinkEndChild(new TiXmlElement("Devices"))->ToElement();
        devices->LinkEndChild(board.buildConfigElement().release());
        devices->LinkEndChild(new TiXmlElement("After"));
        TiXmlPrinter printer;
        printer.SetStreamPrinting();
        document.Accept(&printer);
        return printer.Str();
    }
};

// korvel.xml as it may lie on disk; the Device element becomes the placeholder.
struct StoredFile {
    const char* name;
    std::string bytes;
};

const StoredFile kFiles[] = {
    // The fuzzer's input: a lead byte that TinyXML reads with the NUL after it.
    {"text with lead bytes around a NUL",
     std::string("<?xml >\n<Kalo><Devices ID=\"4390912\"> <Device Number=\"03\">\xFF\xE3\0\xCF "
                 "</Device> </Devices>\n</Kalo>",
                 90)},
    // Written without a declaration, so read byte by byte; printed for the host as UTF-8.
    {"text ending in a three-byte lead",
     "<Kalo><Devices><Device Number=\"3\">x\xE3</Device></Devices></Kalo>"},
    {"a stray byte after a tag's opening bracket",
     "<Kalo><Devices><Device Number=\"3\"><Trigger><\x17></Trigger></Device></Devices></Kalo>"},
    {"text ending in a two-byte lead",
     "<Kalo><Devices><Device Number=\"3\"><Trigger/>\xC3</Device></Devices></Kalo>"},
};

TEST_F(PlaceholderTextTest, PrintedElementReadsBackWhole) {
    for (const StoredFile& file : kFiles) {
        SCOPED_TRACE(file.name);
        std::string bytes = file.bytes;
        FILE* stream = fmemopen(bytes.data(), bytes.size(), "rb");
        ASSERT_NE(stream, nullptr);
        TiXmlDocument stored;
        const bool loaded = stored.LoadFile(stream);
        std::fclose(stream);
        ASSERT_TRUE(loaded) << stored.ErrorDesc();
        const TiXmlElement* config =
            stored.RootElement()->FirstChildElement("Devices")->FirstChildElement("Device");
        ASSERT_NE(config, nullptr);

        const std::string text = printed(*config);
        TiXmlDocument back;
        back.Parse(text.c_str());
        if (back.Error()) {
            ADD_FAILURE() << back.ErrorDesc() << ": " << text;
            continue;
        }
        const TiXmlElement* device = back.RootElement()->FirstChildElement();
        ASSERT_NE(device, nullptr) << text;
        EXPECT_STREQ(device->Value(), "Device");
        int number = 0;
        EXPECT_EQ(device->QueryIntAttribute("Number", &number), TIXML_SUCCESS);
        EXPECT_EQ(number, 3);
        EXPECT_NE(back.RootElement()->FirstChildElement("After"), nullptr) << text;
    }
}

}  // namespace
}  // namespace korvel::test
