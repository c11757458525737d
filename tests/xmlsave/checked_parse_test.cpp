// The nesting scan against TinyXML's own reading of texts that try to hide elements from
// it or to show it elements TinyXML never sees, and the parse that refuses deep text.
#include "xmlsave/checked_parse.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <string>
#include <vector>

#include "support/tinyxml_depth.h"
#include "xmlsave/xml_nesting.h"

namespace korvel {
namespace {

std::string repeated(const std::string& part, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// A chain of elements `levels` deep.
std::string nested(std::size_t levels) {
    // nested(2) gives "<a><a></a></a>": one root element with every start tag closed, so the depth
    // is exactly `levels` and TinyXML reads the text without an error.
    return repeated("<a>", levels) + repeated("</a>", levels);
}

// The reference the scan is measured against. The result of Parse is not looked at, so for text
// TinyXML rejects, the depth is that of whatever tree it had built before giving up. That lets
// unbalanced and random texts be compared too.
std::size_t tinyXmlDepth(const std::string& text) {
    TiXmlDocument doc;
    std::string padded = text;
    // After a UTF-8 lead byte TinyXML takes up to three more bytes without looking for the
    // terminator. With three NULs added, a text ending in "\xF0" uses up the padding and then
    // meets the terminator of c_str(), instead of reading past the buffer.
    padded.append(3, '\0');
    doc.Parse(padded.c_str());
    return test::treeDepth(doc);
}

// Most cases give a different depth if the hiding rule is misread. In the DOCTYPE case the unknown
// ends at the ">" right after the quote, so a and b are real elements inside r and the depth is 3;
// honouring the quotes would give 1. In the comments case "<!-->" does not close itself, so the
// "</a>" behind it stays hidden and c is still a child of a, which makes 2.
TEST(XmlNestingTest, CountsWhatTinyXmlNests) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t nesting;
    };
    // In each, TinyXML builds exactly as deep a tree.
    const Case cases[] = {
        {"empty", "", 0},
        {"a document", "<?xml ?><K><Devices ID=\"1\"><Device/></Devices></K>", 3},
        {"a self-closing element is a level", "<a><b/></a>", 2},
        {"siblings do not add up", "<a><b></b><b><c/></b></a>", 3},
        {"end tags with blanks", "<a><b></b ><b></b\n></a><a/>", 2},
        {"quoted values hide tags", "<a x=\"<b><b>\" y='</a>'><c/></a>", 2},
        {"blanks around '=' before the quote", "<a x = \"</a>\"><c/></a>", 2},
        {"unquoted values end at '/' and '>'", "<a x=1/><b y=2><c/></b>", 2},
        {"comments hide tags", "<a><!-- <b><b> --><!--></a>--><c/></a>", 2},
        {"CDATA hides tags", "<a><![CDATA[</a><b>]]><c/></a>", 2},
        {"a declaration's quoted version hides tags", "<a><?xml version=\"</a>\"?><c/></a>", 2},
        {"case does not matter to the declaration", "<a><?XML VERSION=\"</a>\"?><c/></a>", 2},
        {"other declaration attributes end at '>'", "<r><?xml foo=\"></r><a><b/></a>\"?>", 2},
        {"an unknown ends at its first '>' even in quotes", "<r><!DOCTYPE \"><a><b/></a>\"></r>",
         3},
        {"a processing instruction ends at its first '>'", "<r><?pi \"><a/>\"?></r>", 2},
        {"a '<' not before a name is no element", "<r>< a><1><b/></r>", 2},
        {"a hex entity takes all up to its ';'", "<r>&#x</r><a>x41;<b/></r>", 2},
        {"a decimal entity takes all up to its ';'", "<r>&#</r><a>#65;<b/></r>", 2},
        {"an entity reaches into quoted values", "<r x=\"&#x\"><a>x41;\"><b/></r>", 2},
        {"a broken entity takes one byte", "<r>&#x1z;</r><a/>", 1},
        {"after a UTF-8 declaration a lead byte swallows '<'", "<?xml ?><r>\xC3</r><a/></r>", 2},
        {"after a byte order mark too", "\xEF\xBB\xBF<r>\xC3</r><a/></r>", 2},
        {"and it swallows a closing quote", "<?xml ?><r x=\"\xC3\"></r>\"><a/></r>", 2},
        {"text stops at the first NUL", std::string("<a>\0<b><c/></b></a>", 19), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first check holds the table against the real parser, so a wrong number in a case is
        // told apart from a wrong scan. Neither check is fatal, and the remaining cases still run.
        EXPECT_EQ(tinyXmlDepth(c.text), c.nesting) << "the case itself";
        EXPECT_EQ(xmlNesting(c.text), c.nesting);
    }
}

// The first declaration's encoding, as TinyXML reads and judges it, sets whether a lead
// byte swallows the "<" of an end tag after it: "\xC3</r>" ends r read byte by byte.
TEST(XmlNestingTest, ReadsAsTheFirstDeclarationsEncodingSays) {
    const std::string swallowed = "<r>\xC3</r><a/></r>";  // 2 as UTF-8, 1 byte by byte
    // The attributes go directly behind "<?xml", so each caller brings its own leading blank.
    const auto declared = [&swallowed](const std::string& attributes) {
        return "<?xml" + attributes + "?>" + swallowed;
    };
    struct Case {
        const char* name;
        std::string text;
        std::size_t nesting;
    };
    // The nesting shows which reading was chosen: 2 for UTF-8, 1 for byte by byte. "&#85;" and
    // "&#x55;" are both 'U', so those names become UTF-8 and UTF8. "&amp;UTF-8" becomes "&UTF-8",
    // which is not a UTF-8 name, while the bare '&' of "&UTF-8" is dropped and leaves one that is.
    // In the last case the latin1 declaration sits inside x and is passed over, so the top-level
    // one after it still chooses UTF-8 for the tail.
    const Case cases[] = {
        {"no encoding", declared(" version=\"1.0\""), 2},
        {"UTF-8", declared(" encoding=\"UTF-8\""), 2},
        {"in any case", declared(" encoding=\"utf-8\""), 2},
        {"UTF8 as well", declared(" ENCODING='Utf8'"), 2},
        {"a name that begins with UTF-8", declared(" encoding=\"UTF-8-ish\""), 2},
        {"an empty one", declared(" encoding=\"\""), 2},
        {"ISO-8859-1", declared(" encoding=\"ISO-8859-1\""), 1},
        {"ISO-8859-15", declared(" encoding=\"ISO-8859-15\""), 1},
        {"windows-1252", declared(" encoding=\"windows-1252\""), 1},
        {"UTF-16 is not UTF-8", declared(" encoding=\"UTF-16\""), 1},
        {"unquoted", declared(" encoding=latin1 "), 1},
        {"the last encoding attribute counts", declared(" encoding=\"UTF-8\" encoding=\"latin1\""),
         1},
        {"an attribute whose name begins with encoding is one", declared(" encodingX=\"latin1\""),
         1},
        {"a character reference", declared(" encoding=\"&#85;TF-8\""), 2},
        {"a hex reference", declared(" encoding=\"&#x55;TF8\""), 2},
        {"a reference's low byte", declared(" encoding=\"&#341;TF8\""), 2},  // 341 = 256 + 'U'
        {"a reference to NUL ends the name", declared(" encoding=\"&#0;latin1\""), 2},
        {"a named entity", declared(" encoding=\"&amp;UTF-8\""), 1},
        {"an unknown entity's '&' is dropped", declared(" encoding=\"&UTF-8\""), 2},
        {"only the first declaration chooses",
         "<?xml ?><x/><?xml encoding=\"latin1\"?>" + swallowed, 2},
        {"also when it names a single-byte encoding",
         "<?xml encoding=\"latin1\"?><x/><?xml ?>" + swallowed, 1},
        {"a declaration inside an element chooses nothing", "<x><?xml ?>\xC3</x><a/></x>", 1},
        {"nor keeps a later top-level one from choosing",
         "<x><?xml encoding=\"latin1\"?>\xC3</x><a/></x><?xml ?>" + swallowed, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tinyXmlDepth(c.text), c.nesting) << "the case itself";
        EXPECT_EQ(xmlNesting(c.text), c.nesting);
    }
}

// A result of limit + 1 means "deeper than the limit", not a real depth: 257 levels and 100000
// levels both give 257 under the default limit of 256, and ten levels under a limit of 5 give 6.
// Callers can only compare the result with the limit.
TEST(XmlNestingTest, StopsCountingPastTheLimit) {
    EXPECT_EQ(xmlNesting(nested(256)), 256u);
    EXPECT_EQ(xmlNesting(nested(257)), 257u);
    EXPECT_EQ(xmlNesting(nested(100000)), 257u);
    EXPECT_EQ(xmlNesting(nested(10), 5), 6u);
}

// Texts of random pieces that matter to either reading: whatever TinyXML makes of them,
// the scan must not find less depth.
TEST(XmlNestingTest, NeverFindsLessThanTinyXml) {
    // Whole constructs are mixed with bare openers and closers, so that quotes, comments, entities
    // and declarations begin in one piece and end several pieces later, or not at all.
    const std::vector<std::string> pieces = {
        // tags and the bytes that make or end them
        "<a>",
        "</a>",
        "<b/>",
        "<a x=\"",
        "<_c ",
        "\"",
        "'",
        ">",
        "<",
        "</",
        "/>",
        "=",
        " ",
        "text",
        "\r\n",
        "<!",
        "<!--",
        "-->",
        "<![CDATA[",
        "]]>",
        "<?xml ",
        "?>",
        "version=",
        "encoding=\"latin1\"",
        "&amp;",
        "&#x",
        "&#",
        ";",
        "x41",
        "65",
        "\xC3",
        "\xE2",
        "\xF0",
        "\xEF\xBB\xBF",
        // end tags hidden in each way TinyXML has
        "&#x</a>x41;",
        "&#</a>#65;",
        "\xC3</a>",
        "\xE2</a>",
        "<a x=\"\xC3\"></a>\">",
        "<a x='</a>'>",
        "<?xml version=\"</a>\"?>",
        "<!-- </a> -->",
        "<![CDATA[</a>]]>",
        "<!DOCTYPE \"><a>\">",
        "<?xml foo=\"></a><a>\"?>",
        "<?pi \"></a>\"?>",
        // declared encodings, and what TinyXML makes of their names
        "<?xml encoding=\"ISO-8859-1\"?>",
        "<?xml encoding=\"UTF-8\"?>",
        "<?xml encoding='utf8' ?>",
        "<?xml encoding=windows-1252?>",
        "encoding=\"",
        "UTF-8",
        "&#85;TF8",
        "&#0;",
    };
    // Each start gets 4000 of the 20000 rounds. The empty one leaves the choice of encoding to the
    // random pieces, and the last one stops inside the quoted value, so that the pieces make up
    // the encoding's name.
    const std::string starts[] = {
        "<?xml ?>",          "", "<?xml encoding=\"ISO-8859-1\"?>", "<?xml encoding=\"UTF-8\"?>",
        "<?xml encoding=\"",
    };
    // A fixed seed repeats the same texts on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20261224);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 60);
    for (int round = 0; round < 20000; ++round) {
        std::string text = starts[static_cast<std::size_t>(round) % std::size(starts)];
        for (int i = length(random); i > 0; --i) {
            text += pieces[pick(random)];
        }
        // Finding more depth than TinyXML is allowed, since it only refuses a text needlessly;
        // finding less would let a deep text through to the parser. At most 60 short pieces cannot
        // come near 1000 levels, so the limit never cuts the count short here.
        ASSERT_GE(xmlNesting(text, 1000), tinyXmlDepth(text)) << text;
    }
}

TEST(XmlNestingTest, KnowsTinyXmlsUtf8SequenceLengths) {
    for (int byte = 0; byte < 256; ++byte) {
        const std::size_t length = static_cast<std::size_t>(TiXmlBase::utf8ByteTable[byte]);
        // Bytes of length 0 or 1 swallow nothing behind them, and `length - 2` below would wrap
        // around for them.
        if (length < 2) {
            continue;
        }
        // The lead byte's followers hide an end tag only as long as they reach.
        const std::string lead(1, static_cast<char>(byte));
        // The filler makes the "<" of the end tag the last byte of the sequence. For length 3 that
        // is the lead byte, one 'x' and "<", after which "/r>" is plain text and a lies inside r:
        // depth 2. A scan that took the sequence for shorter would see r end and count 1.
        const std::string text =
            "<?xml ?><r>" + lead + std::string(length - 2, 'x') + "</r><a/></r>";
        SCOPED_TRACE(byte);
        EXPECT_EQ(xmlNesting(text), 2u);
        EXPECT_EQ(tinyXmlDepth(text), 2u);
    }
}

TEST(CheckedParseTest, RefusesTextNestedTooDeepWithoutParsingIt) {
    struct Case {
        const char* name;
        std::string text;
        XmlParse result;
        std::string error;
    };
    // The limit counts elements, self-closing ones included: 256 open elements and one "<b/>" make
    // 257. In the UTF-8 variant "\xE9" leads three bytes and takes the "</" behind it, so no N is
    // ever closed and the depth grows to 301; read as ISO-8859-1 the same elements are siblings
    // and the depth is 2.
    const Case cases[] = {
        {"at the limit", nested(256), XmlParse::parsed, ""},
        {"a self-closing element past it", repeated("<a>", 256) + "<b/>" + repeated("</a>", 256),
         XmlParse::tooDeep, "elements nested deeper than 256"},
        {"far past it", nested(100000), XmlParse::tooDeep, "elements nested deeper than 256"},
        {"unclosed", repeated("<a>", 100000), XmlParse::tooDeep, "elements nested deeper than 256"},
        // TinyXML fails at an entity whose bytes before the ';' are no number, so the
        // elements up to that ';' are not hidden in it.
        {"behind an entity that is no number", "<a>&#q" + nested(300) + ";", XmlParse::tooDeep,
         "elements nested deeper than 256"},
        // A letter of a single-byte encoding before each end tag would be read as a lead
        // byte swallowing its "<" in UTF-8.
        {"a single-byte encoding with letters before end tags",
         "<?xml encoding=\"ISO-8859-1\"?><a>" + repeated("<N>caf\xE9</N>", 300) + "</a>",
         XmlParse::parsed, ""},
        {"the same declared as UTF-8",
         "<?xml encoding=\"UTF-8\"?><a>" + repeated("<N>caf\xE9</N>", 300) + "</a>",
         XmlParse::tooDeep, "elements nested deeper than 256"},
        {"malformed", "<K>\n<Storage>\n<Disk Name=\"a\"", XmlParse::malformed,
         "Error parsing Element. (line 3)"},
        {"empty", "", XmlParse::malformed, "Error document empty. (line 0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TiXmlDocument doc;
        // The document, which owns the linked element, starts with content so that the checks
        // below can tell whether a parse replaces it or adds to it.
        doc.LinkEndChild(new TiXmlElement("Old"));
        std::string error;
        EXPECT_EQ(parseXmlChecked(doc, c.text, &error), c.result);
        EXPECT_EQ(error, c.error);
        // A refused text sets the document's error state as well, so code that looks only at
        // doc.Error() notices it too.
        EXPECT_EQ(doc.Error(), c.result != XmlParse::parsed);
        // After a refusal the document is empty: it holds neither a partial tree nor the old
        // content.
        if (c.result == XmlParse::tooDeep) {
            EXPECT_EQ(doc.FirstChild(), nullptr);
        }
        if (c.result == XmlParse::parsed) {
            // FirstChildElement passes over the declaration that comes first in the ISO-8859-1
            // case, where FirstChild would return it.
            EXPECT_STREQ(doc.FirstChildElement()->Value(), "a");
            EXPECT_EQ(doc.FirstChildElement()->NextSiblingElement(), nullptr) << "old content gone";
        }
    }
}

// TinyXML takes the bytes after a UTF-8 lead byte unseen, its terminator among them, and
// reads on behind it.
TEST(CheckedParseTest, ALeadByteAtTheEndEndsTheText) {
    // Sequences cut short by one to three bytes, so that a reader trusting the lead byte's length
    // would step over the end of the text.
    for (const char* lead : {"\xC3", "\xE2", "\xE2\x82", "\xF0", "\xF0\x9F\x98"}) {
        SCOPED_TRACE(lead);
        // The second variant puts a NUL and then the missing end tag behind the lead byte.
        // Stepping over that NUL after "\xC3" would find a complete document and parse it; the
        // expected malformed result shows that reading ends at the NUL, with r still open.
        for (const std::string& behind :
             {std::string(), std::string(1, '\0') + "<a><b/></a></r>"}) {
            TiXmlDocument doc;
            EXPECT_EQ(parseXmlChecked(doc, std::string("<?xml ?><r>") + lead + behind),
                      XmlParse::malformed);
        }
    }
}

}  // namespace
}  // namespace korvel
