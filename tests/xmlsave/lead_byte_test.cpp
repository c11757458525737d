// Documents that end inside a UTF-8 sequence, through the load of korvel.xml and the parse
// of a host's text: TinyXML steps over the terminating zero after such a lead byte, which
// read past the loaded file's buffer (a fuzzer's find under AddressSanitizer, in a long run;
// the over-read depends on the bytes after the buffer, so it did not recur alone). Each must
// load or fail like any other document, the rest of the file untouched.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"
#include "xmlsave/checked_parse.h"
#include "xmlsave/safe_save.h"

namespace korvel {
namespace {

struct Ending {
    const char* name;
    std::string text;
    bool loads;
};

// The fuzzer's input: an unterminated attribute value of stray bytes that runs to the end.
std::string fuzzerInput() {
    return "<?xml ?><Kalo Delta=\"0\"><Other><Devices AD=\"1\"><Device Number=\"1\"><Trigger>"
           "<Input Number=\"5\" Name=\"x\"/></Trigger></Device></Devices></Other><Devices "
           "ID=\"4390912\"><Device Number=\"1\"><Trigger><Input Number=\"2\" Name=\"Door\" "
           "NormallyClosed=\"1</Kalo>\"/><Output Number=\"0\" Name=\"Lamp\" NormallyLow=\"1\"/>"
           "</Trigger></Device><Device Number=\"3\" Name=\"=way\" Custom=\"kep" +
           std::string(33, '\xAF') + "\xF1\xF1" + std::string(12, '\xAF') +
           std::string(17, '\xF1') + std::string(51, '\x8E') + std::string(18, '\xF1') +
           "<?xml ?>\n<Kalo Delta\xF1=\"0\">\n\xF1";
}

const Ending kEndings[] = {
    {"the fuzzer's input", fuzzerInput(), false},
    {"an attribute value of stray bytes to the end",
     "<?xml ?><Kalo A=\"" + std::string(100, '\xAF') + "\xF1", false},
    {"four-byte lead in an attribute name", "<?xml ?>\n<Kalo Delta\xF1=\"0\">\n\xF1", false},
    {"four-byte lead after a tag", "<?xml ?><Kalo>\xF1", false},
    {"three-byte lead in an element name", "<?xml ?><Kalo><A\xE3", false},
    {"two-byte lead in a text", "<?xml ?><Kalo>x\xC3", false},
    {"lead bytes in a whole document", "<?xml ?><Kalo><A\xC3\xA9 B=\"\xE2\x82\xAC\"/></Kalo>",
     true},
    {"carriage returns", "<?xml ?>\r\n<Kalo>\r<A>x\r\ny</A></Kalo>\r\n", true},
};

TEST(LeadByteTest, DocumentsEndingInALeadByteLoadOrFailWhole) {
    test::TempDir dir;
    for (const Ending& e : kEndings) {
        SCOPED_TRACE(e.name);
        const std::string path = dir.file("korvel.xml");
        test::writeFile(path, e.text);
        TiXmlDocument loaded;
        EXPECT_EQ(loadFileWithBackup(loaded, path), e.loads) << loaded.ErrorDesc();
        TiXmlDocument parsed;
        EXPECT_EQ(parseXmlChecked(parsed, e.text) == XmlParse::parsed, e.loads);
    }
}

}  // namespace
}  // namespace korvel
