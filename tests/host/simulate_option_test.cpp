// korvel-host --simulate: simulated boards in the tool's process and the "sim" commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include "support/shell_run.h"
#include "support/temp_dir.h"

namespace {

using ToolRun = korvel::test::ShellRun;

// Runs the korvel-host tool as a child process and judges it by its exit status and by the text it
// prints. A test hands run() a script and the options under test; run() writes the script to a
// temporary directory, starts the tool there and returns the status with standard output and
// standard error merged. Script lines take effect in order, and a "wait" line holds the script
// until the given text has come. A script that works ends with status 0, a bad command gives 1 and
// a bad option gives 2. The help test builds its own shell pipeline, because it has to feed the
// tool while watching its output.
class SimulateOptionTest : public ::testing::Test {
  protected:
    ToolRun run(const std::string& script, const std::string& options) {
        const std::string path = dir_ + "/script";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the script before the shell starts the tool.
        std::ofstream(path) << script;
        const std::string command = "cd " + dir_ + " && " KORVEL_HOST_TOOL_PATH " --script " +
                                    path + " --watchdog-period 0 " + options + " 2>&1";
        return korvel::test::runShell(command);
    }

    // The tool runs here: the plug-in keeps its files in the working directory.
    korvel::test::TempDir temp_{"korvel-sim-option"};
    // Initialised from temp_, so it must stay declared after it: members are set up in the order
    // of their declaration.
    const std::string dir_ = temp_.path();
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(SimulateOptionTest, BoardsOnNumberedPortsAndTheirCommands) {
    // Ports are counted across both --simulate options in the order given: extended:2 takes 1-1
    // and 1-2, so the poe board lands on 1-3, and its serial SIM-P3 carries the same number.
    const ToolRun r =
        run("sim boards\n"
            "sim input 1-1 2 0\n"
            "sim poe 1-3 1 257\n"
            "sim set 1-3 poe_voltage 0 480\n"
            "sim outputs 1-1\n"
            "sim fault 1-2 late 150\n"
            "sim fault 1-2 clear\n"
            "sim notice 1-2 -13\n"
            "sim burst 1-2 3\n"
            "sim unplug 1-3\n"
            "sim boards\n"
            "sim replug 1-3\n",
            "--simulate extended:2 --simulate poe");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* line :
         {"loading ", "korvel-sim.so", "simulated extended board SIM-X1 on port 1-1",
          "simulated extended board SIM-X2 on port 1-2", "simulated poe board SIM-P3 on port 1-3",
          "1-1 outputs: 1 1 1 1", "1-1 watchdog: 0", "1-3 SIM-P3 USB DIO PoE (unplugged)"}) {
        EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    }
}

// Boards by the plug-in's number as well as by port, and the shorthand orders with the
// documents they send.
TEST_F(SimulateOptionTest, BoardNumbersAndShorthandOrders) {
    // Switching output 2 on shows as 0 in the model's list, so "1 1 0 1" is output 2 active and
    // the other three at rest. The waits and the expected lines match tags with no white space
    // between them, which is why the script runs with --no-indent.
    const ToolRun r =
        run("wait Loaded and opened.\n"
            "sim boards\n"
            "command output 1 2 on action 7\n"
            "wait <Output Number=\"2\" Alarm=\"1\"\n"
            "sleep 0.2\n"
            "sim outputs 1\n"
            "command output 1 2 off action 7\n"
            "wait <Output Number=\"2\" Alarm=\"0\"\n"
            "command reset 2 1\n"
            "command poll\n"
            "wait <Kalo Delta=\"0\"><Devices\n"
            "sim input 2 0 0\n"
            "wait <Device Number=\"2\"><Trigger><Input Number=\"0\" Alarm=\"1\"\n",
            "--simulate extended --simulate poe --no-indent");
    EXPECT_EQ(r.status, 0) << r.output;
    // The Time value differs from run to run, so the output order is checked as two pieces, one on
    // each side of it.
    for (const char* line : {
             "1-1 SIM-X1 USB DIO Extended (open), board 1",
             "1-2 SIM-P2 USB DIO PoE (open), board 2",
             "command <Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Output "
             "Number=\"2\" Time=\"",
             "\" Milliseconds=\"0\" Alarm=\"1\" Action=\"7\"/></Trigger></Device></Devices>"
             "</Kalo>",
             "1-1 outputs: 1 1 0 1",
             "command <Kalo><Devices ID=\"4390912\"><Device Number=\"2\"><PoE><Port Number=\"1\" "
             "Reset=\"1\"/></PoE></Device></Devices></Kalo>",
             "command <Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>",
         }) {
        EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    }
    // Each wrong command gets a tool of its own, so that one failure cannot hide whether the next
    // command fails too.
    for (const char* command : {"command output 1 2 maybe", "command output x 2 on",
                                "command reset 2", "sim input 7 0 0"}) {
        const ToolRun bad =
            run("wait Loaded and opened.\n" + std::string(command) + "\n", "--simulate extended");
        EXPECT_EQ(bad.status, 1) << command << "\n" << bad.output;
        EXPECT_TRUE(contains(bad.output, "wanted") || contains(bad.output, "missing") ||
                    contains(bad.output, "no board 7"))
            << command << "\n"
            << bad.output;
    }
}

// Help reaches a pipe while the tool waits for more input: the feeder below sends the
// next line only once the help text has arrived, and gives up after 60 s. It asks for
// help once the boards' first reports are out, so that no later line flushes it.
TEST_F(SimulateOptionTest, HelpIsFlushedWhileTheToolWaits) {
    const std::string out = dir_ + "/out";
    // The loop looks 600 times, 0.1 s apart. If the help text is still not in the file, the feeder
    // sends "sim never-flushed" as a marker that the checks below look for; "quit" is sent either
    // way, so the tool ends.
    const std::string command =
        "cd " + dir_ +
        " && { sleep 1; echo help; for i in $(seq 600); do grep -q 'list the simulated' " + out +
        " && break; sleep 0.1; done; grep -q 'list the simulated' " + out +
        " || echo 'sim never-flushed'; echo quit; } | " KORVEL_HOST_TOOL_PATH
        " --simulate extended --watchdog-period 0 >" +
        out + " 2>&1";
    // The status of a pipeline is that of its last command, so 0 here means that the tool itself
    // ended well.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream file(out);
    const std::string text((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    std::remove(out.c_str());
    EXPECT_TRUE(contains(text, "list the simulated boards")) << text;
    EXPECT_FALSE(contains(text, "never-flushed")) << text;
}

// The plug-in hears of the new board and opens it at once, not at its 300 s timer.
TEST_F(SimulateOptionTest, ABoardAttachedWhileTheHostRunsIsOpenedAtOnce) {
    // The first wait puts the attach after the start, so the new board cannot be among those found
    // while opening.
    const ToolRun r =
        run("wait Loaded and opened.\n"
            "sim attach poe\n"
            "wait SIM-P2 opened successfully 20\n"
            "sim boards\n",
            "--simulate extended");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* line :
         {"simulated poe board SIM-P2 on port 1-2", "1-2 SIM-P2 USB DIO PoE (open)"}) {
        EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    }
}

TEST_F(SimulateOptionTest, MistakesAreReported) {
    ToolRun r = run("", "--simulate toaster");
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.output, "--simulate: model basic, extended or poe")) << r.output;
    r = run("", "--simulate basic:0");
    EXPECT_EQ(r.status, 2);

    // With one basic board on 1-1, port 1-7 does not exist, input 99 is out of range, and replug
    // fails because the board was not unplugged.
    for (const char* command :
         {"sim input 1-7 0 0", "sim input 1-1 99 0", "sim set 1-1 nothing 0 0",
          "sim fault 1-1 gremlins", "sim replug 1-1", "sim attach toaster", "sim frobnicate"}) {
        r = run(std::string(command) + "\n", "--simulate basic");
        EXPECT_EQ(r.status, 1) << command << "\n" << r.output;
        EXPECT_TRUE(contains(r.output, "error: ")) << command << "\n" << r.output;
    }
}

}  // namespace
