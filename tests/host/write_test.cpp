// Write: refused records, watchdog answers and host command documents.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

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

    // No board is registered: an order that was applied shows as this line, on the loop.
    static std::string droppedLine(int board) {
        return "no board " + std::to_string(board) + " is known";
    }

    bool waitForLine(uint64_t from, const std::string& part) {
        return recorder_.waitForRecord(
            from,
            [&part](const HostRequestRecord& r) {
                return r.isLogText() && r.text().find(part) != std::string::npos;
            },
            std::chrono::seconds(10), nullptr);
    }

    size_t linesSince(uint64_t from, const std::string& part) const {
        size_t count = 0;
        for (const HostRequestRecord& line : recorder_.logLines()) {
            count += line.sequence >= from && line.text().find(part) != std::string::npos;
        }
        return count;
    }

    // Everything that one Write posts has run once an order written after it is dropped:
    // the loop runs its work in order.
    void settle() {
        const uint64_t from = recorder_.nextSequence();
        host_->write(outputOrder(99, 0, 1, 1, 100, 0));
        ASSERT_TRUE(waitForLine(from, droppedLine(99)));
    }
};

// Bytes at the very end of a readable page: a reader that runs past them faults.
class GuardedBytes {
  public:
    explicit GuardedBytes(const std::string& bytes) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_ = 2 * page;
        void* map =
            mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return;
        }
        base_ = static_cast<char*>(map);
        mprotect(base_ + page, page, PROT_NONE);
        data_ = base_ + page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() {
        if (base_ != nullptr) {
            munmap(base_, size_);
        }
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    const char* data() const { return data_; }

  private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    size_t size_ = 0;
};

TEST_F(WriteTest, AnswersByTheKindOfRecord) {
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
        bool applied;  // its order for board 2 reaches the loop
    };
    const Case cases[] = {
        {"refused command", kCommand, kServiceEvent, kModuleId, 1, refused, false},
        {"refused, any nonzero byte", kCommand, kServiceEvent, kModuleId, 0x80, refused, false},
        {"refused watchdog answer", "", kServiceHeartbeat, kModuleId, 1, refused, false},
        {"watchdog answer", "", kServiceHeartbeat, kModuleId, 0, untouched, false},
        {"watchdog answer with data", kCommand, kServiceHeartbeat, kModuleId, 0, untouched, false},
        {"service 32 of another module", "", kServiceHeartbeat, kModuleId + 1, 0, taken, false},
        {"host command", kCommand, kServiceEvent, kModuleId, 0, taken, true},
        {"command of another module", kCommand, kServiceEvent, 0, 0, taken, true},
        {"empty command", "", kServiceEvent, kModuleId, 0, taken, false},
        {"malformed command", "<Kalo><Devices", kServiceEvent, kModuleId, 0, taken, false},
        {"not XML at all", std::string("\x01\xff\0zz", 5), kServiceEvent, kModuleId, 0, taken,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t from = recorder_.nextSequence();
        expectWrites(host_->write(c.data, c.service, c.module, c.refuse), c.written);
        settle();
        EXPECT_EQ(linesSince(from, droppedLine(2)), c.applied ? 1u : 0u);
    }
    // No board is registered: nothing reaches a board, only the reasons reach the log.
    EXPECT_TRUE(recorder_.documents().empty());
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
    // The length ends the document: what follows it is not read as part of it, and no
    // terminator follows anywhere before a page that cannot be read.
    const GuardedBytes bytes(kCommand + "<garbage");
    Records records;
    records.input.setByte(12, 0);
    records.input.setWord(16, static_cast<uint32_t>(kCommand.size()));
    records.input.setPointer(20, bytes.data());
    records.input.setWord(24, kModuleId);
    records.input.setWord(32, kServiceEvent);
    const uint64_t from = recorder_.nextSequence();
    expectWrites(host_->call(Entry::Write, records), {{{16, 0}}, {}});
    settle();
    EXPECT_EQ(linesSince(from, droppedLine(2)), 1u);
    EXPECT_EQ(linesSince(from, "refused"), 0u);
}

}  // namespace
}  // namespace korvel::host::testing
