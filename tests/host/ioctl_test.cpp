// IOCTL: the event loop thread the host lends (code 1), storage documents (code 2),
// code 3, and codes the plug-in does not know.
#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace korvel::host::testing {
namespace {

const std::string kStorage =
    "<Kalo><Storage><Disk Name=\"sda\" RaidPort=\"1\"/><Disk Name=\"sdb\" RaidPort=\"0\"/>"
    "</Storage></Kalo>";

class IoctlTest : public PluginTest {
  protected:
    // Load and Open only: no thread is lent yet, so each test decides whether an event loop runs.
    void SetUp() override {
        host_->load();
        host_->open();
    }
};

TEST_F(IoctlTest, CodeOneRunsTheEventLoopUntilClose) {
    BlockingCall& loop = host_->startEventLoop();
    EXPECT_FALSE(loop.waitDone(300ms)) << "the loop returned without Close";
    host_->close();
    // Asserted rather than expected, so a loop that never returns fails here instead of blocking
    // in join.
    ASSERT_TRUE(loop.waitDone(3s));
    expectWrites(loop.join(), {{{12, 0}}, {}});

    // After Close the loop stays stopped.
    BlockingCall& again = host_->startEventLoop();
    ASSERT_TRUE(again.waitDone(3s));
    expectWrites(again.join(), {{{12, 0}}, {}});
}

TEST_F(IoctlTest, AnswersByControlCode) {
    host_->startEventLoop();
    // The first list holds words as offset and value, the second single bytes: an answered call
    // writes 0 at offset 12 and nothing else.
    const Written answered{{{12, 0}}, {}};
    const Written untouched{};
    struct Case {
        const char* name;
        uint32_t code;
        std::string data;
        Written written;
    };
    // Codes 2 and 3 answer 0 whatever the data, so the result does not tell whether a document
    // parsed. The binary case passes its length 3 because the leading zero would otherwise end the
    // string at once.
    const Case cases[] = {
        {"storage document", 2, kStorage, answered},
        {"storage document, length 0", 2, "", answered},
        {"storage document that does not parse", 2, "<Kalo><Storage>", answered},
        {"storage document that is not XML", 2, std::string("\0\x01\xfe", 3), answered},
        {"code 3", 3, "", answered},
        {"code 3 with data", 3, kStorage, answered},
        {"code 0", 0, "", untouched},
        {"code 4", 4, kStorage, untouched},
        {"code 7", 7, "", untouched},
        {"code 0xFFFFFFFF", 0xFFFFFFFFu, "", untouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectWrites(host_->ioctl(c.code, c.data), c.written);
    }
}

// Fills the record by hand, as length and pointer must disagree here: code at 8, length at 20,
// data at 24. Length 10 leaves only "<Kalo><Sto" of the document.
TEST_F(IoctlTest, StorageDocumentNeedsBothLengthAndData) {
    struct Case {
        const char* name;
        uint32_t length;
        const void* data;
    };
    const Case cases[] = {
        {"length, no data", 40, nullptr},
        {"data, length 0", 0, kStorage.data()},
        {"a length that cuts the document", 10, kStorage.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh records for each case, so no earlier answer can pass for this one's.
        Records records;
        records.input.setWord(8, 2);
        records.input.setWord(20, c.length);
        records.input.setPointer(24, c.data);
        expectWrites(host_->call(Entry::Ioctl, records), {{{12, 0}}, {}});
    }
}

}  // namespace
}  // namespace korvel::host::testing
