// The order the host sees of output orders applied wherever they run (on Write's own
// thread when it can, else on the loop): the actions of one document in document order
// after its full report, documents in Write order, and a Write made from inside the
// host's callback. korvel-sim.so under the host stand-in, one extended board (number 1).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "sim_plugin_support.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;

std::string orderFor(int output, int alarm, int action, int64_t seconds = 100) {
    return "<Device Number=\"1\"><Trigger><Output Number=\"" + std::to_string(output) +
           "\" Time=\"" + std::to_string(seconds) + "\" Milliseconds=\"0\" Alarm=\"" +
           std::to_string(alarm) + "\" Action=\"" + std::to_string(action) +
           "\"/></Trigger></Device>";
}

std::string command(const std::string& devices, bool poll = false) {
    return std::string("<Kalo><Devices ID=\"4390912\"") + (poll ? " Poll=\"1\"" : "") + ">" +
           devices + "</Devices></Kalo>";
}

class PluginOutputOrderTest : public SimPluginTest {
  protected:
    void SetUp() override {
        board_ = attach("1-1", BoardModel::extended(), "SIM-X1");
        startLikeServer();
        ASSERT_TRUE(waitForLog("Loaded and opened."));
        // The start reports are in; the API thread may have sent them before that line.
        from_ = 0;
        ASSERT_TRUE(waitForDocument("<Input Number=\"3\""));
        for (size_t i = 0; i < 4; ++i) {
            rest_[i] = *board_->point(code::Output, i);
        }
    }

    // Output `index` as the board has it: on (the level away from its rest) or off.
    bool waitForOutput(size_t index, bool on) {
        return waitForPoint(*board_, code::Output, index,
                            static_cast<uint16_t>(on ? rest_[index] ^ 1 : rest_[index]));
    }

    // The service-4 documents from `from` on, without their times, reduced to what says
    // which report it is: "status" or "out N=A".
    static std::vector<std::string> reportsIn(const HostServiceRecorder::Records& records,
                                              uint64_t from) {
        std::vector<std::string> reports;
        for (const HostRequestRecord& r : records) {
            if (r.sequence < from || !r.isDocument() || r.service != kServiceEvent) {
                continue;
            }
            if (r.data.find("<Kalo Delta=\"0\">") != std::string::npos) {
                reports.push_back("status");
                continue;
            }
            const size_t output = r.data.find("<Output Number=\"");
            if (output != std::string::npos) {
                const size_t alarm = r.data.find("Alarm=\"", output);
                reports.push_back("out " + r.data.substr(output + 16, 1) + "=" +
                                  r.data.substr(alarm + 7, 1));
            }
        }
        return reports;
    }

    std::vector<std::string> reportsSince(uint64_t from) const {
        return reportsIn(recorder_.documents(), from);
    }

    bool waitForReports(uint64_t from, size_t count) {
        return recorder_.waitFor(
            [&](const HostServiceRecorder::Records& records) {
                return reportsIn(records, from).size() >= count;
            },
            std::chrono::seconds(10));
    }

    std::shared_ptr<BoardModel> board_;
    uint16_t rest_[4] = {};
};

TEST_F(PluginOutputOrderTest, OneDocumentIsAppliedInItsOrderAfterItsFullReport) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const uint64_t from = recorder_.nextSequence();
        const int action = 10 + round;
        host_->write(command(orderFor(2, 1, action) + orderFor(0, 1, action) +
                                 orderFor(3, 1, action) + orderFor(1, 1, action),
                             true));
        ASSERT_TRUE(waitForReports(from, 5));
        EXPECT_EQ(reportsSince(from),
                  (std::vector<std::string>{"status", "out 2=1", "out 0=1", "out 3=1", "out 1=1"}));
        for (size_t output = 0; output < 4; ++output) {
            EXPECT_TRUE(waitForOutput(output, true)) << output;
        }
        // Released at once (a time in the past): four "off" reports from the board timer.
        const uint64_t released = recorder_.nextSequence();
        host_->write(command(orderFor(2, 0, action, 1) + orderFor(0, 0, action, 1) +
                             orderFor(3, 0, action, 1) + orderFor(1, 0, action, 1)));
        ASSERT_TRUE(waitForReports(released, 4));
    }
}

// The host answers the "on" report of output 0 with an order for output 1, from inside
// its callback; then it orders output 2. What it sees must follow the order of its
// Writes, every round.
TEST_F(PluginOutputOrderTest, DocumentsAreAppliedInWriteOrderAlsoFromInsideTheCallback) {
    std::atomic<int> action{100};
    std::atomic<int> answered{0};
    recorder_.setListener([&](const HostRequestRecord& r) {
        if (r.isDocument() &&
            r.data.find("<Output Number=\"0\" Alarm=\"1\"") != std::string::npos) {
            host_->write(command(orderFor(1, 1, action.load())));
            answered.fetch_add(1);
        }
    });
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const uint64_t from = recorder_.nextSequence();
        action = 100 + round;
        host_->write(command(orderFor(0, 1, action.load())));
        // The answer is written before the next order (at once when the first order was
        // applied inside Write, else once the loop has sent its report).
        ASSERT_TRUE(recorder_.waitFor(
            [&](const HostServiceRecorder::Records&) { return answered.load() == round + 1; },
            std::chrono::seconds(10)));
        host_->write(command(orderFor(2, 1, action.load())));
        ASSERT_TRUE(waitForReports(from, 3));
        EXPECT_EQ(reportsSince(from), (std::vector<std::string>{"out 0=1", "out 1=1", "out 2=1"}));
        const uint64_t released = recorder_.nextSequence();
        host_->write(command(orderFor(0, 0, action.load(), 1) + orderFor(1, 0, action.load(), 1) +
                             orderFor(2, 0, action.load(), 1)));
        ASSERT_TRUE(waitForReports(released, 3));
    }
    recorder_.setListener(nullptr);
    EXPECT_EQ(answered.load(), 30);
    for (size_t output = 0; output < 3; ++output) {
        EXPECT_TRUE(waitForOutput(output, false)) << output;
    }
}

// An "off" from the board timer and the "on" of an order that follows it at once: the
// host sees them in the order they happened, and the output ends as the last report says.
TEST_F(PluginOutputOrderTest, AReleaseAndTheOrderAfterItAreReportedInTheirOrder) {
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const int action = 200 + round;
        host_->write(command(orderFor(0, 1, action)));
        ASSERT_TRUE(waitForOutput(0, true));
        const uint64_t from = recorder_.nextSequence();
        host_->write(command(orderFor(0, 0, action, 1)));  // due at once: the timer releases
        ASSERT_TRUE(waitForReports(from, 1));
        host_->write(command(orderFor(0, 1, action + 1000)));
        ASSERT_TRUE(waitForReports(from, 2));
        EXPECT_EQ(reportsSince(from), (std::vector<std::string>{"out 0=0", "out 0=1"}));
        EXPECT_TRUE(waitForOutput(0, true));
        host_->write(command(orderFor(0, 0, action + 1000, 1)));
        ASSERT_TRUE(waitForOutput(0, false));
    }
}

}  // namespace
}  // namespace korvel::host::testing
