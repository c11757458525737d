// Starting a thread without exceptions: a refused thread is false and a log line.
#include "link/thread_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/log_sink.h"

namespace korvel {
namespace {

// One list serves the whole program, so a test sees only its own lines because the fixture empties
// it first. The sink lambda captures nothing and reaches the list through this function.
std::vector<std::pair<int32_t, std::string>>& lines() {
    static std::vector<std::pair<int32_t, std::string>> seen;
    return seen;
}

class ThreadStart : public ::testing::Test {
  protected:
    void SetUp() override {
        lines().clear();
        setLogSink([](int32_t level, const char* text) { lines().emplace_back(level, text); });
    }
    void TearDown() override {
        // Clears a refusal still pending if a failed ASSERT left the test early.
        failThreadStarts(0);
        setLogSink(nullptr);
    }
};

TEST_F(ThreadStart, RunsTheBody) {
    std::atomic<bool> ran{false};
    std::thread thread;
    ASSERT_TRUE(startThread(
        thread, [&] { ran = true; }, "test"));
    ASSERT_TRUE(thread.joinable());
    // The join must come before reading the flag, and destroying a joinable std::thread would
    // terminate the program.
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ThreadStart, RefusedThreadIsFalseAndLogged) {
    failThreadStarts(1);
    bool ran = false;
    std::thread thread;
    EXPECT_FALSE(startThread(
        thread, [&] { ran = true; }, "USB event"));
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(ran);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].first, 75);
    // Searching backwards from position 0 can match only there, so this checks the prefix and
    // leaves the reason after it open.
    EXPECT_EQ(lines()[0].second.rfind("Unable to start the USB event thread: ", 0), 0u)
        << lines()[0].second;

    // Only the one asked for fails.
    ASSERT_TRUE(startThread(
        thread, [&] { ran = true; }, "test"));
    thread.join();
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace korvel
