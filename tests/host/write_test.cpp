// Write: refused records, watchdog answers and host command documents.
#include <gtest/gtest.h>

#include "plugin_test_support.h"

namespace korvel::host::testing {
namespace {

// Hands Write records of each kind and checks which words it writes in answer and what reaches the
// log. The fixture loads and opens the plug-in, starts its event loop and then clears the
// recorder, in that order, so that only the effects of the writes are seen. The first test varies
// service, module and refusal byte through host_->write(); the other two fill the record by hand
// to get lengths and pointers that a plain string cannot give.
const std::string kCommand =
    "<Kalo><Devices ID=\"4390912\" Poll=\"1\"><Device Number=\"2\"><Trigger>"
    "<Output Number=\"0\" Time=\"77\" Milliseconds=\"250\" Alarm=\"1\" Action=\"9\"/>"
    "</Trigger></Device></Devices><Storage><Disk Name=\"sda\" Alarm=\"1\"/></Storage></Kalo>";

class WriteTest : public PluginTest {
  protected:
    void SetUp() override {
        host_->load();
        host_->open();
        host_->startEventLoop();
        recorder_.clear();
    }
};

TEST_F(WriteTest, AnswersByTheKindOfRecord) {
    // A command that is taken answers 0 in word 16, a refused record answers -1, and a watchdog
    // answer writes nothing at all.
    const Written taken{{{16, 0}}, {}};
    const Written refused{{{16, static_cast<uint32_t>(-1)}}, {}};
    const Written untouched{};
    struct Case {
        const char* name;
        std::string data;
        uint32_t service;
        uint32_t module;
        uint8_t refuse;
        Written written;
    };
    // The refusal byte is looked at first, so even a watchdog answer gets -1 when it is nonzero.
    // Service 32 counts as a watchdog answer only together with the plug-in's own module number;
    // with kModuleId + 1 it is taken as a command. Malformed text is still answered with 0.
    const Case cases[] = {
        {"refused command", kCommand, kServiceEvent, kModuleId, 1, refused},
        {"refused, any nonzero byte", kCommand, kServiceEvent, kModuleId, 0x80, refused},
        {"refused watchdog answer", "", kServiceHeartbeat, kModuleId, 1, refused},
        {"watchdog answer", "", kServiceHeartbeat, kModuleId, 0, untouched},
        {"watchdog answer with data", kCommand, kServiceHeartbeat, kModuleId, 0, untouched},
        {"service 32 of another module", "", kServiceHeartbeat, kModuleId + 1, 0, taken},
        {"host command", kCommand, kServiceEvent, kModuleId, 0, taken},
        {"command of another module", kCommand, kServiceEvent, 0, 0, taken},
        {"empty command", "", kServiceEvent, kModuleId, 0, taken},
        {"malformed command", "<Kalo><Devices", kServiceEvent, kModuleId, 0, taken},
        {"not XML at all", std::string("\x01\xff\0zz", 5), kServiceEvent, kModuleId, 0, taken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectWrites(host_->write(c.data, c.service, c.module, c.refuse), c.written);
    }
    // No board is registered: nothing reaches a board, only the reasons reach the log.
    EXPECT_TRUE(recorder_.documents().empty());
    // Runs after all the cases, so one line at another level from any of them fails the test.
    for (const HostRequestRecord& line : recorder_.logLines()) {
        EXPECT_EQ(line.level, 50) << line.text();
    }
}

TEST_F(WriteTest, ALengthWithoutDataIsTakenAsAnEmptyCommand) {
    Records records;
    records.input.setByte(12, 0);
    // Claims 100 bytes while the data pointer in word 20 is zero, so the length alone must not
    // lead to a read.
    records.input.setWord(16, 100);
    records.input.setWord(20, 0);
    records.input.setWord(24, kModuleId);
    records.input.setWord(32, kServiceEvent);
    expectWrites(host_->call(Entry::Write, records), {{{16, 0}}, {}});
}

TEST_F(WriteTest, DataNeedNotBeTerminated) {
    // The length ends the document; the bytes after it are not read as part of it.
    const std::string buffer = kCommand + "<garbage";
    Records records;
    records.input.setByte(12, 0);
    records.input.setWord(16, static_cast<uint32_t>(kCommand.size()));
    records.input.setPointer(20, buffer.data());
    records.input.setWord(24, kModuleId);
    records.input.setWord(32, kServiceEvent);
    expectWrites(host_->call(Entry::Write, records), {{{16, 0}}, {}});
}

}  // namespace
}  // namespace korvel::host::testing
