// Outside text made safe for the log: no control byte survives, quotes cannot be closed
// from inside, and a line of the plug-in's own keeps its final line feed.
#include <gtest/gtest.h>

#include <string>

#include "base/log_text.h"

namespace korvel {
namespace {

// Counts 0x00 to 0x1F and 0x7F as control bytes. Bytes from 0x80 up pass, since the table below
// expects UTF-8 and even broken UTF-8 to come through unchanged.
bool hasControlBytes(const std::string& text) {
    for (const char ch : text) {
        // Where char is signed, 0x80 reads as -128 and would fall below 0x20, so the comparison
        // needs the unsigned value.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            return true;
        }
    }
    return false;
}

TEST(LogTextTest, ControlBytesAreEscapedAndTheRestKept) {
    struct Case {
        std::string in;
        std::string escaped;
        std::string quoted;
    };
    const Case cases[] = {
        {"plain name", "plain name", "\"plain name\""},
        {"\x1b[1A\r\x1b[2K", "\\x1b[1A\\x0d\\x1b[2K", "\"\\x1b[1A\\x0d\\x1b[2K\""},
        {std::string("a\0b", 3), "a\\x00b", "\"a\\x00b\""},
        {"tab\tdel\x7f\n", "tab\\x09del\\x7f\\x0a", "\"tab\\x09del\\x7f\\x0a\""},
        {"say \"hi\" \\x1b", "say \"hi\" \\x1b", "\"say \\\"hi\\\" \\\\x1b\""},
        {"B\xc3\xa4r \x80\xff", "B\xc3\xa4r \x80\xff", "\"B\xc3\xa4r \x80\xff\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        EXPECT_EQ(escapeControlBytes(c.in), c.escaped);
        EXPECT_EQ(quotedText(c.in), c.quoted);
    }
    // Runs every byte value through both functions as a one-byte string, which covers the control
    // bytes the table leaves out.
    for (int b = 0; b < 256; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_FALSE(hasControlBytes(escapeControlBytes(one))) << b;
        EXPECT_FALSE(hasControlBytes(quotedText(one))) << b;
    }
}

TEST(LogTextTest, OnlyTheFormatsOwnFinalLineFeedStays) {
    EXPECT_EQ(loggableLine("usbdio error -101 Unable to open device \n", true),
              "usbdio error -101 Unable to open device \n");
    // Of two line feeds at the end, the first is escaped as content and the last one stays.
    EXPECT_EQ(loggableLine("usbdio error -1 x\n\n", true), "usbdio error -1 x\\x0a\n");
    EXPECT_EQ(loggableLine("usbdio X\n opened successfully", true),
              "usbdio X\\x0a opened successfully");
    // With false the line has no line feed of its own, so even a final one counts as content and
    // is escaped.
    EXPECT_EQ(loggableLine("usbdio X\n", false), "usbdio X\\x0a");
    EXPECT_EQ(loggableLine("", true), "");
}

}  // namespace
}  // namespace korvel
