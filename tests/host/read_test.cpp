// Read: the heartbeat thread the host lends, and its release by Close.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugin_test_support.h"

namespace korvel::host::testing {
namespace {

// Drives Read on a host thread of its own and judges it from outside, by the heartbeats and log
// lines the recorder collects and by the output record left when the call returns. The tests start
// the plug-in, wait on the recorder for a condition, then use Close to end a Read that still
// blocks. Waits look at everything recorded since the test began, so a test that needs only newer
// records must compare sequence numbers itself.
class ReadTest : public PluginTest {
  protected:
    bool waitForHeartbeats(size_t count, std::chrono::milliseconds timeout) {
        return recorder_.waitFor(
            [count](const HostServiceRecorder::Records& records) {
                size_t seen = 0;
                for (const auto& r : records) {
                    seen += r.isHeartbeat() ? 1 : 0;
                }
                return seen >= count;
            },
            timeout);
    }

    // The whole text must match, and a line logged before the call counts too, so successive waits
    // need distinct texts.
    bool waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
        return recorder_.waitFor(
            [&text](const HostServiceRecorder::Records& records) {
                for (const auto& r : records) {
                    if (r.isLogText() && r.text() == text) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
};

double secondsBetween(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

TEST_F(ReadTest, SendsAHeartbeatEverySecondUntilClose) {
    startLikeServer();
    // With three heartbeats recorded, beats[0] exists and the loop below checks at least two gaps.
    ASSERT_TRUE(waitForHeartbeats(3, 10s));
    const auto beats = recorder_.heartbeats();
    const auto started = host_->readCall()->started();
    // The lower bound shows that Read waits before its first heartbeat too, rather than sending
    // one on entry. The upper bound leaves room for a slow machine.
    EXPECT_GE(secondsBetween(started, beats[0].time), 0.8);
    EXPECT_LT(secondsBetween(started, beats[0].time), 3.0);
    for (size_t i = 1; i < beats.size(); ++i) {
        EXPECT_GE(secondsBetween(beats[i - 1].time, beats[i].time), 0.8);
        EXPECT_LT(secondsBetween(beats[i - 1].time, beats[i].time), 3.0);
    }
    for (const auto& beat : beats) {
        EXPECT_EQ(beat.wordAt(0), 184u);
        EXPECT_EQ(beat.wordAt(4), 1u);
        EXPECT_EQ(beat.dataLength, 0u);
        EXPECT_FALSE(beat.hasData);
        EXPECT_EQ(beat.wordAt(16), kModuleId);
        EXPECT_EQ(beat.level, 0);
    }
    // Read must still be blocked here, or its return below would prove nothing about Close.
    EXPECT_FALSE(host_->readCall()->done());

    host_->close();
    ASSERT_TRUE(host_->readCall()->waitDone(3s)) << "Read still blocked after Close";
    expectWrites(host_->readCall()->join(), {{{16, 0}}, {}});
}

TEST_F(ReadTest, CloseBeforeReadReleasesOnlyTheNextRead) {
    host_->load();
    host_->open();
    host_->close();

    BlockingCall& first = host_->startRead();
    // The limit is shorter than the one-second heartbeat interval, so a Read that first waits out
    // an interval fails here.
    ASSERT_TRUE(first.waitDone(900ms)) << "a released Read returns at once";
    expectWrites(first.join(), {{{16, 0}}, {}});
    EXPECT_TRUE(recorder_.heartbeats().empty());

    BlockingCall& second = host_->startRead();
    // No heartbeat was recorded before this, so one now must come from the second Read.
    ASSERT_TRUE(waitForHeartbeats(1, 5s));
    EXPECT_FALSE(second.done()) << "the flag was cleared: a further Read blocks again";
    host_->close();
    ASSERT_TRUE(second.waitDone(3s));
}

TEST_F(ReadTest, AFailedHeartbeatIsLoggedWithBothResults) {
    struct Case {
        int32_t callbackResult;
        int32_t replyResult;
        const char* line;
    };
    const Case cases[] = {
        {3, 0, "Korvel: event ret 3 error code 0"},
        {0, 7, "Korvel: event ret 0 error code 7"},
        {-1, -2, "Korvel: event ret -1 error code -2"},
    };
    startLikeServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Read keeps running while the two results change, so a heartbeat in between can see a
        // mix: going from the second case to the third, -1 with 7. That logs a different text,
        // which the exact match passes over.
        recorder_.setCallbackResult(kServiceHeartbeat, c.callbackResult);
        recorder_.setReplyResult(kServiceHeartbeat, c.replyResult);
        ASSERT_TRUE(waitForLog(c.line, 5s));
        const auto lines = recorder_.logLines();
        const auto line = std::find_if(lines.begin(), lines.end(),
                                       [&c](const auto& r) { return r.text() == c.line; });
        EXPECT_EQ(line->level, 0);
    }
    // Both 0: no line. A heartbeat answered before the reset may still log its failure,
    // so look only past the first heartbeat answered after it.
    recorder_.setCallbackResult(kServiceHeartbeat, 0);
    recorder_.setReplyResult(kServiceHeartbeat, 0);
    const uint64_t from = recorder_.nextSequence();
    ASSERT_TRUE(recorder_.waitFor(
        [from](const HostServiceRecorder::Records& records) {
            // The first heartbeat from this point on is the marker used below; the second shows
            // that Read got past it, so a failure line for the marker would be recorded by then.
            return std::count_if(records.begin(), records.end(), [from](const auto& r) {
                       return r.isHeartbeat() && r.sequence >= from;
                   }) >= 2;
        },
        5s));
    // Ending Read first keeps heartbeats from being added while the records are examined.
    host_->close();
    ASSERT_TRUE(host_->readCall()->waitDone(3s));
    uint64_t firstClean = 0;
    for (const auto& r : recorder_.heartbeats()) {
        if (r.sequence >= from) {
            firstClean = r.sequence;
            break;
        }
    }
    for (const auto& r : recorder_.logLines()) {
        if (r.sequence > firstClean) {
            EXPECT_EQ(r.text().find("event ret"), std::string::npos) << r.text();
        }
    }
}

// An exception must not leave an exported function: the host process would end.
TEST_F(ReadTest, AThrowingHostCallbackEndsReadWithALogLine) {
    // Set before Read starts, so its very first heartbeat throws.
    recorder_.setThrowing(kServiceHeartbeat, true);
    startLikeServer();
    ASSERT_TRUE(host_->readCall()->waitDone(5s));
    // Read returns without any Close, and with the same output record as a normal release.
    expectWrites(host_->readCall()->join(), {{{16, 0}}, {}});
    ASSERT_TRUE(waitForLog("Korvel: Read failed: host service 32 failed", 1s));
    EXPECT_EQ(recorder_.logLines().back().level, 75);
    // The plug-in goes on as before.
    host_->close();
    ASSERT_TRUE(host_->eventLoopCall()->waitDone(3s));
}

}  // namespace
}  // namespace korvel::host::testing
