// xmlSafeText byte by byte at the edges of what XML 1.0 and UTF-8 allow: each
// well-formed character of XML stays, every other byte becomes one U+FFFD.
#include "board/xml_safe_text.h"

#include <string>

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Expected texts repeat this once for each byte replaced, not once per bad sequence, so a rejected
// three-byte sequence needs three of them.
const std::string r = "\xEF\xBF\xBD";  // U+FFFD

TEST(XmlSafeTextTest, KeepsXmlCharactersAndReplacesEveryOtherByte) {
    struct Case {
        const char* name;
        // A std::string with an explicit length can carry a NUL; built from a plain literal, the
        // text would end there.
        std::string text;
        std::string safe;
    };
    // Most rows sit in pairs on either side of a limit. E0 9F BF would decode to U+07FF, which
    // fits two bytes, so it is overlong, while E0 A0 80 is U+0800 and stays. F4 90 80 80 would be
    // U+110000, one past the last character. The control byte literal is split because a hex
    // escape takes in every hex digit after it, so "\x01b" would be one escape; its 7 counts the
    // NUL.
    const Case cases[] = {
        {"empty", "", ""},
        {"plain text", "Door 1 & <2>", "Door 1 & <2>"},
        {"tab, line feed and carriage return", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"other control bytes",
         std::string("a\x01"
                     "b\x1F"
                     "c\0d",
                     7),
         "a" + r + "b" + r + "c" + r + "d"},
        {"DEL is a character", "\x7F", "\x7F"},
        {"two bytes", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"the first two-byte character", "\xC2\x80", "\xC2\x80"},
        {"overlong two bytes", "\xC0\x80\xC1\xBF", r + r + r + r},
        {"the first three-byte character", "\xE0\xA0\x80", "\xE0\xA0\x80"},
        {"overlong three bytes", "\xE0\x9F\xBF", r + r + r},
        {"the last before the surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
        {"the first surrogate", "\xED\xA0\x80", r + r + r},
        {"the last surrogate", "\xED\xBF\xBF", r + r + r},
        {"the first after the surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
        {"the replacement character itself", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"U+FFFE", "\xEF\xBF\xBE", r + r + r},
        {"U+FFFF", "\xEF\xBF\xBF", r + r + r},
        {"the first four-byte character", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", r + r + r + r},
        {"the last character", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"beyond the last character", "\xF4\x90\x80\x80", r + r + r + r},
        {"no lead byte above F4", "\xF5\x80\x80\x80", r + r + r + r},
        {"a lone continuation byte", "a\x80z", "a" + r + "z"},
        {"a lead byte at the end", "a\xC3", "a" + r},
        {"a sequence cut short at the end", "\xE2\x82", r + r},
        {"a lead byte before ASCII", "\xC3<b>", r + "<b>"},
        {"a bad third byte", "\xE2\x82<", r + r + "<"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed sequence must not swallow what follows: E2 82 before "<" gives two replacements
        // and keeps the "<".
        EXPECT_EQ(xmlSafeText(c.text), c.safe);
    }
}

}  // namespace
}  // namespace korvel
