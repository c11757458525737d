// The records of Load, Open, Seek, Close and Unload, and the lifecycle around them,
// through the built plug-in.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "plugin_test_support.h"

namespace korvel::host::testing {
namespace {

class LifecycleTest : public PluginTest {};

TEST_F(LifecycleTest, LoadDescribesThePluginAndLeavesEveryOtherByte) {
    const CallResult load = host_->load();
    expectWrites(load, {{{8, 0x430000},
                         {12, 0},
                         {16, 0},
                         {20, 0x3000010},
                         {24, 0},
                         {28, 0x3000003},
                         {32, 0x3000000},
                         {36, 0},
                         {40, 0},
                         {60, 0}},
                        {{52, 1}, {53, 0}, {54, 1}, {55, 1}, {56, 0}, {57, 0}}});
    EXPECT_TRUE(recorder_.requests().empty()) << "Load sends nothing";
}

TEST_F(LifecycleTest, EachCallWritesOnlyItsOwnFields) {
    host_->load();
    struct Case {
        const char* name;
        Entry entry;
        Written written;
    };
    const Case cases[] = {
        {"Open", Entry::Open, {{{8, 0}, {12, 0}}, {}}},
        {"Seek", Entry::Seek, {{{8, static_cast<uint32_t>(-4)}}, {}}},
        {"Close", Entry::Close, {{{8, 0}}, {}}},
        {"Unload", Entry::Unload, {{{8, 0}}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectWrites(host_->call(c.entry, Records()), c.written);
    }
}

TEST_F(LifecycleTest, OpenAnnouncesItselfThroughTheLog) {
    host_->load();
    host_->open();
    // Without boards Open sends two documents (module, configuration), says that it found
    // no boards and then this line, each log text after its level query.
    std::vector<HostRequestRecord> requests;
    for (const HostRequestRecord& request : recorder_.requests()) {
        if (!request.isDocument()) {
            requests.push_back(request);
        }
    }
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].text().rfind("usbdio: no boards found", 0), 0u) << requests[1].text();

    const HostRequestRecord& query = requests[2];
    EXPECT_TRUE(query.isLogQuery());
    EXPECT_FALSE(query.hasData);
    EXPECT_EQ(query.dataLength, 0u);

    const HostRequestRecord& line = requests[3];
    EXPECT_TRUE(line.isLogText());
    EXPECT_EQ(line.level, 25);
    EXPECT_EQ(line.text(), "Loaded and opened.");
    EXPECT_EQ(line.dataLength, sizeof("Loaded and opened."));  // with its zero
    EXPECT_EQ(line.data.back(), '\0');

    for (const HostRequestRecord& request : requests) {
        EXPECT_EQ(request.wordAt(0), 184u);
        EXPECT_EQ(request.wordAt(4), 1u);
        EXPECT_EQ(request.wordAt(16), kModuleId);
        // Everything but size, version, length, data, module, service, code and level is 0.
        for (size_t offset : {20u, 32u, 36u}) {
            EXPECT_EQ(request.wordAt(offset), 0u) << "offset " << offset;
        }
        for (size_t offset = 44; offset < kRequestSize; ++offset) {
            ASSERT_EQ(request.raw[offset], 0) << "offset " << offset;
        }
        // The reply as handed to the host: size 12, version 1, result 0.
        const unsigned char reply[kReplySize] = {12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(request.reply.data(), reply, kReplySize), 0);
    }
}

// The threshold the host answers decides, compared signed, whether Open's level-25 line
// is sent. Each case gets a freshly loaded library.
TEST_F(LifecycleTest, OpenLogsUnderTheHostsThreshold) {
    struct Case {
        int32_t threshold;
        bool sent;
    };
    const Case cases[] = {{-1, true},  {0, true},  {25, true},        {26, false},
                          {75, false}, {-2, true}, {INT32_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.threshold);
        replaceHost();  // the old one is dlclosed first, so that this dlopen starts afresh
        recorder_.setLogThreshold(c.threshold);
        host_->load();
        host_->open();
        const std::vector<std::string> texts = logTexts(recorder_);
        EXPECT_EQ(texts.size(), c.sent ? 2u : 0u);
        EXPECT_EQ(!texts.empty() && texts.back() == "Loaded and opened.", c.sent);
    }
}

TEST_F(LifecycleTest, NothingIsSentBeforeLoad) {
    const std::string command = "<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>";
    const std::string storage = "<X><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage></X>";
    expectWrites(host_->seek(), {{{8, static_cast<uint32_t>(-4)}}, {}});
    expectWrites(host_->write(command), {{{16, 0}}, {}});
    expectWrites(host_->writeWatchdogAnswer(), {});
    expectWrites(host_->ioctl(2, storage), {{{12, 0}}, {}});
    expectWrites(host_->ioctl(3), {{{12, 0}}, {}});

    // Without a loop IOCTL code 1 has nothing to run and returns.
    BlockingCall& loop = host_->startEventLoop();
    ASSERT_TRUE(loop.waitDone(5s));
    expectWrites(loop.join(), {{{12, 0}}, {}});

    expectWrites(host_->call(Entry::Close, Records()), {{{8, 0}}, {}});
    expectWrites(host_->call(Entry::Unload, Records()), {{{8, 0}}, {}});
    EXPECT_TRUE(recorder_.requests().empty());
}

TEST_F(LifecycleTest, CloseReturnsBothLentThreads) {
    startLikeServer();
    expectWrites(host_->close(), {{{8, 0}}, {}});
    ASSERT_TRUE(host_->eventLoopCall()->waitDone(5s));
    ASSERT_TRUE(host_->readCall()->waitDone(5s));
    expectWrites(host_->eventLoopCall()->join(), {{{12, 0}}, {}});
    expectWrites(host_->readCall()->join(), {{{16, 0}}, {}});
    expectWrites(host_->unload(), {{{8, 0}}, {}});
}

// A host that skips Close must not leave its threads inside an unloaded library.
TEST_F(LifecycleTest, UnloadWithoutCloseReturnsBothLentThreadsFirst) {
    startLikeServer();
    ASSERT_TRUE(recorder_.waitFor(
        [](const auto& r) {
            for (const auto& request : r) {
                if (request.isHeartbeat()) {
                    return true;
                }
            }
            return false;
        },
        5s));
    expectWrites(host_->call(Entry::Unload, Records()), {{{8, 0}}, {}});
    // Unload waited for both to leave the plug-in's work; their last instructions on the
    // way out cannot be waited for from inside.
    EXPECT_TRUE(host_->eventLoopCall()->waitDone(1s));
    EXPECT_TRUE(host_->readCall()->waitDone(1s));
    expectWrites(host_->eventLoopCall()->join(), {{{12, 0}}, {}});
    expectWrites(host_->readCall()->join(), {{{16, 0}}, {}});
}

}  // namespace
}  // namespace korvel::host::testing
