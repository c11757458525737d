// korvel-host as people run it: a script against the built plug-in.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

class HostToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvel-host-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::remove((dir_ + "/script").c_str());
        rmdir(dir_.c_str());
    }

    ToolRun runScript(const std::string& script, const std::string& options) {
        const std::string path = dir_ + "/script";
        std::ofstream(path) << script;
        // The plug-in's working directory is the host's: keep it in the temp dir.
        const std::string command = "cd " + dir_ + " && " KORVEL_HOST_TOOL_PATH " --script " +
                                    path + " " + options + " 2>&1";
        ToolRun run;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << "cannot run " << command;
            return run;
        }
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            run.output.append(buffer, n);
        }
        const int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    std::string dir_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(HostToolTest, AScriptDrivesTheWholeLifecycle) {
    const ToolRun run = runScript(
        "# comments and blank lines are skipped\n"
        "\n"
        "wait Loaded 5\n"
        "seek\n"
        "watchdog\n"
        "command <Kalo><Devices ID=\"4390912\"/></Kalo>\n"
        "storage <Kalo><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage></Kalo>\n"
        "poll\n"
        "ioctl 7\n"
        "sleep 1.5\n"
        "close\n"
        "unload\n",
        "--heartbeats --watchdog-period 0.2");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line :
         {"log 25: Loaded and opened.", "Seek returned 0, status word 8: -4",
          "Write (watchdog answer) returned 0, status word 16: untouched",
          "Write returned 0, status word 16: 0", "IOCTL 2 returned 0, status word 12: 0",
          "Write (poll) returned 0, status word 16: 0",
          "IOCTL 7 returned 0, status word 12: untouched", "] heartbeat", "Close returned",
          "IOCTL 1 returned", "Read returned", "Unload returned", "plug-in unloaded"}) {
        EXPECT_TRUE(contains(run.output, line)) << "missing \"" << line << "\" in\n" << run.output;
    }
}

TEST_F(HostToolTest, TheLogLevelOptionIsTheThresholdAnswered) {
    const ToolRun run = runScript("close\n", "--log-level 50 --watchdog-period 0");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(contains(run.output, "Loaded and opened.")) << run.output;
}

TEST_F(HostToolTest, AFailedWaitOrUnknownCommandEndsTheScriptWithStatusOne) {
    for (const char* script : {"wait never-sent 0.2\nseek\n", "frobnicate\nseek\n"}) {
        SCOPED_TRACE(script);
        const ToolRun run = runScript(script, "--watchdog-period 0");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_FALSE(contains(run.output, "Seek returned")) << run.output;
        EXPECT_TRUE(contains(run.output, "plug-in unloaded")) << run.output;
    }
}

TEST_F(HostToolTest, BadOptionsAreRefused) {
    for (const char* options : {"--frobnicate", "--log-level x", "--watchdog-period -1",
                                "--plugin /nonexistent/korvel.so"}) {
        SCOPED_TRACE(options);
        const ToolRun run = runScript("", options);
        EXPECT_NE(run.status, 0) << run.output;
    }
}

}  // namespace
