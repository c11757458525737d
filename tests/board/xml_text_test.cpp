// The filter every outside text passes on its way into a host document: control bytes,
// DEL among them, become U+FFFD, as the log's escaping treats them.
#include "board/xml_text.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel {
namespace {

TEST(XmlSafeTextTest, ControlBytesAndDeleteAreReplacedTabAndLineBreaksStay) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    EXPECT_EQ(xmlSafeText(std::string("a\x7F"
                                      "b")),
              "a" + r + "b");
    EXPECT_EQ(xmlSafeText(std::string("\x01\x1B[2K", 5)), r + r + "[2K");
    EXPECT_EQ(xmlSafeText("t\tl\nc\r~"), "t\tl\nc\r~");
    EXPECT_EQ(xmlSafeText("caf\xC3\xA9"), "caf\xC3\xA9");
}

}  // namespace
}  // namespace korvel
