// Starting a thread without exceptions: a refused thread is false and a log line.
#include "link/thread_start.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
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
    StartedThread thread;
    ASSERT_TRUE(startThread(
        thread, [&] { ran = true; }, "test"));
    ASSERT_TRUE(thread.joinable());
    thread.join();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ThreadStart, RefusedThreadIsFalseAndLogged) {
    failThreadStarts(1);
    bool ran = false;
    StartedThread thread;
    EXPECT_FALSE(startThread(
        thread, [&] { ran = true; }, "USB event"));
    EXPECT_FALSE(thread.joinable());
    EXPECT_FALSE(ran);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].first, 75);
    EXPECT_EQ(lines()[0].second.rfind("Unable to start the USB event thread: ", 0), 0u)
        << lines()[0].second;

    // Only the one asked for fails.
    ASSERT_TRUE(startThread(
        thread, [&] { ran = true; }, "test"));
    thread.join();
    EXPECT_TRUE(ran);
}

// The thread's stack is the size asked for, not glibc's default of 8 MiB; its body is
// destroyed by the joining thread, so the thread frees nothing of it on its way out.
TEST_F(ThreadStart, TheStackHasTheSizeAskedForAndTheJoinerDestroysTheBody) {
    struct Marker {
        std::atomic<pthread_t>* destroyedOn;
        ~Marker() {
            if (destroyedOn != nullptr) {
                destroyedOn->store(pthread_self());
            }
        }
    };
    std::atomic<pthread_t> destroyedOn{};
    size_t stack = 0;
    StartedThread thread;
    auto marker = std::make_shared<Marker>(Marker{&destroyedOn});
    ASSERT_TRUE(startThread(
        thread,
        [&stack, marker] {
            pthread_attr_t attributes;
            if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
                pthread_attr_getstacksize(&attributes, &stack);
                pthread_attr_destroy(&attributes);
            }
        },
        "test", 320 * 1024));
    marker.reset();
    thread.join();
    // A sanitizer's thread start may add room of its own; glibc's default is 8 MiB.
    EXPECT_GE(stack, 320u * 1024);
    EXPECT_LT(stack, 2u * 1024 * 1024);
    EXPECT_TRUE(pthread_equal(destroyedOn.load(), pthread_self()));
    EXPECT_FALSE(thread.joinable());
    // A stack the system refuses is a refused thread.
    EXPECT_FALSE(startThread(
        thread, [] {}, "test", 1));
    EXPECT_FALSE(thread.joinable());
    ASSERT_EQ(lines().size(), 1u);
}

}  // namespace
}  // namespace korvel
