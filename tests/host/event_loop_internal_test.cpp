// The event loop run by IOCTL code 1: it survives handlers that throw, and runs until
// Close stops it.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "host/event_loop.h"
#include "internal_test_support.h"

namespace korvel::testing {
namespace {

// Enters the event loop through the plug-in's own IOCTL entry point and watches, through a future,
// whether that call has returned. runLoop() makes the call on a new thread, close() is what lets
// it return, and handlers are fed in with postToEventLoop(). Each test calls close() before it
// ends, because a future from std::async waits for its thread when destroyed and would hang on a
// loop still running.
class EventLoopTest : public LoadedPluginTest {
  protected:
    // IOCTL code 1 on a thread of its own, as the host runs it.
    std::future<void> runLoop() {
        // Without launch::async the call could be deferred, and wait_for would then report neither
        // timeout nor ready.
        return std::async(std::launch::async, [] {
            Records records;
            records.input.setWord(8, 1);
            IOCTL(records.input.data(), records.output.data());
        });
    }
    void close() {
        Records records;
        Close(records.input.data(), records.output.data());
    }
};

TEST_F(EventLoopTest, RunsUntilCloseEvenWithoutWork) {
    std::future<void> loop = runLoop();
    // A loop that returned for lack of work would be ready well within this time.
    EXPECT_EQ(loop.wait_for(300ms), std::future_status::timeout);
    close();
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}

TEST_F(EventLoopTest, AHandlerThatThrowsIsLoggedAndTheLoopGoesOn) {
    std::future<void> loop = runLoop();
    std::promise<void> reached;
    postToEventLoop([] { throw std::runtime_error("handler broke"); });
    // An int carries no what(), so the log can only say "unknown exception".
    postToEventLoop([] { throw 42; });
    // Posted last, so once it has run the two throwing handlers are done and their log lines can
    // be compared.
    postToEventLoop([&reached] { reached.set_value(); });
    EXPECT_EQ(reached.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(logTexts(),
              (std::vector<std::string>{"Korvel: event loop handler failed: handler broke",
                                        "Korvel: event loop handler failed: unknown exception"}));
    for (const HostRequestRecord& line : recorder_.logLines()) {
        EXPECT_EQ(line.level, 75);
    }
    EXPECT_EQ(loop.wait_for(0s), std::future_status::timeout) << "the loop must still run";
    close();
    EXPECT_EQ(loop.wait_for(5s), std::future_status::ready);
}

TEST_F(EventLoopTest, WorkPostedAfterCloseNeverRuns) {
    std::future<void> loop = runLoop();
    close();
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    bool ran = false;
    postToEventLoop([&ran] { ran = true; });
    std::future<void> again = runLoop();
    // The second loop must return without another close(). Waiting for it also means that no other
    // thread can still be writing to ran when it is read.
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace korvel::testing
