// korvel-boards as people and scripts run it, on the simulated bus (korvel-boards
// --simulate) and on this machine's USB bus, which has no boards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/shell_run.h"
#include "support/temp_dir.h"

namespace {

using ToolRun = korvel::test::ShellRun;

// Drives the built korvel-boards program through the shell, from a temp dir that belongs to one
// test. A test first puts any files the tool should find under dir_, then calls run() with one
// argument string and judges the exit status and the merged output. exists() serves the tests that
// care about what the tool leaves on disk.
class BoardsToolTest : public ::testing::Test {
  protected:
    // Runs korvel-boards in the temp dir with `args`; stdin from `input`; stdout and
    // stderr together.
    ToolRun run(const std::string& args, const std::string& input = std::string()) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the shell opens it. With the default argument the file is empty, so the
        // tool meets the end of its input at once instead of reading the test runner's stdin.
        std::ofstream(dir_.file("input")) << input;
        // The arguments go in unquoted, so the shell splits them: "--simulate poe --json" becomes
        // three words. The redirection belongs to the command after &&, so "input" is looked up in
        // the temp dir.
        const std::string command =
            "cd " + dir_.path() + " && " KORVEL_BOARDS_PATH " " + args + " <input 2>&1";
        return korvel::test::runShell(command);
    }

    // Answers for directories as well as files; a stat that fails for whatever reason counts as
    // absent.
    bool exists(const std::string& name) const {
        struct stat st {};
        return ::stat(dir_.file(name).c_str(), &st) == 0;
    }

    korvel::test::TempDir dir_;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The gap between the sections is deliberate in effect: device3 must come out as number 4, its
// index plus one, and not as 2, its place in the file.
constexpr const char* kIni =
    "[device0]\nserial=SIM-X1\ntype=DIOX\n[device3]\nserial=SIM-P2\ntype=DIOPOE\n";

TEST_F(BoardsToolTest, ListsEveryBoardWithItsNumberTypeAndPoints) {
    ::mkdir(dir_.file("usbdio").c_str(), 0755);
    // A stream creates the file but not its directory, so the mkdir has to come first.
    std::ofstream(dir_.file("usbdio/usbdio.ini")) << kIni;
    const ToolRun r = run("--simulate extended --simulate poe --simulate basic");
    EXPECT_EQ(r.status, 0) << r.output;
    // Adjacent literals join, so each pair is one full table row, column spacing included. SIM-B3
    // has no section in the INI file and must show dashes for section and number.
    for (const char* line : {
             "NUMBER PORT     SERIAL           SECTION   TYPE                     FIRMWARE   IN  "
             "OUT  BTN  PSA  POE  STATE",
             "1      1-1      SIM-X1           device0   DIOX                     2.31        8  "
             "  4    4    2    0  free",
             "4      1-2      SIM-P2           device3   DIOPOE                   3.02        4  "
             "  2    0    0    4  free",
             "-      1-3      SIM-B3           -         DIO84                    1.07        8  "
             "  4    0    0    0  free",
         }) {
        EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    }
    // Read only: the file is as it was, and the board without a section got none.
    std::ifstream file(dir_.file("usbdio/usbdio.ini"));
    // Compares the whole content, so a rewrite that changed even the last newline would fail.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
              kIni);
}

TEST_F(BoardsToolTest, JsonForScripts) {
    // There is no INI file here, hence the null section and number. Because stderr is merged into
    // the output, the exact comparison also fails on a stray message beside the JSON.
    const ToolRun r = run("--simulate poe --json");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "[\n  {\"serial\": \"SIM-P1\", \"port\": \"1-1\", \"section\": null, \"number\": "
              "null, \"state\": \"free\", \"type\": \"DIOPOE\", \"firmware\": \"3.02\", \"name\": "
              "\"Simulated poe 1\", \"inputs\": 4, \"outputs\": 2, \"buttons\": 0, \"psalarms\": "
              "0, \"poe_ports\": 4}\n]\n");
    EXPECT_FALSE(exists("usbdio")) << "a missing INI file's directory is not made";
}

TEST_F(BoardsToolTest, ExitStatusTellsBoardsNoneAndUsage) {
    struct Case {
        const char* args;
        int status;
        const char* says;
    };
    // Having no boards is status 1 in both output forms, but --json still prints an empty array,
    // so a script can parse the result. A --watch without a value is a usage error, while a
    // well-formed one that names no attached board is status 1.
    const Case cases[] = {
        {"--simulate basic", 0, "SIM-B1"},
        {"", 1, "no boards found"},  // this machine's bus has none
        {"--json", 1, "[]"},
        {"--frobnicate", 2, "unknown option --frobnicate"},
        {"--watch", 2, "--watch wants a value"},
        {"--simulate toaster", 2, "--simulate: model basic, extended or poe wanted"},
        {"--count 3", 2, "--count goes with --watch"},
        {"extra", 2, "unexpected argument extra"},
        {"--simulate basic --watch 7", 1, "no attached board is 7"},
        {"--help", 0, "Exit status: 0 boards found, 1 none, 2 usage error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_TRUE(contains(r.output, c.says)) << r.output;
    }
}

TEST_F(BoardsToolTest, NoBoardsIsSaidWithoutAnEmptyTable) {
    const ToolRun r = run("");  // this machine's bus has none
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_FALSE(contains(r.output, "NUMBER")) << r.output;
    // A minimal system has no lsusb: the hint names its package.
    EXPECT_TRUE(contains(r.output, "lsusb (package usbutils)")) << r.output;
}

// The plug-in logs why it cannot use the file; the list says the same, and numbers none.
TEST_F(BoardsToolTest, AnIniFileThatCannotBeUsedIsSaid) {
    struct Case {
        const char* what;
        bool directory;
        const char* cause;
    };
    const Case cases[] = {
        {"garbage", false, "(unmatched '[', line 3)"},
        {"a directory", true, "(usbdio/usbdio.ini is a directory, not a file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        korvel::test::TempDir dir;
        ::mkdir(dir.file("usbdio").c_str(), 0755);
        if (c.directory) {
            ::mkdir(dir.file("usbdio/usbdio.ini").c_str(), 0755);
        } else {
            std::ofstream(dir.file("usbdio/usbdio.ini"))
                << "[device0]\nserial=SIM-X1\n[\ngarbage\n";
        }
        const ToolRun r = korvel::test::runShell(
            "cd " + dir.path() + " && " KORVEL_BOARDS_PATH " --simulate extended 2>&1");
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_TRUE(
            contains(r.output, std::string("korvel-boards: Board INI file usbdio/usbdio.ini "
                                           "cannot be used ") +
                                   c.cause))
            << r.output;
        EXPECT_TRUE(contains(r.output, "-      1-1      SIM-X1           -  ")) << r.output;
    }
}

TEST_F(BoardsToolTest, LimitsShowWhereTheyCutTheBoardsCounts) {
    ::mkdir(dir_.file("usbdio").c_str(), 0755);
    // 20 inputs is above the board's 8: no cut; -1 is no limit.
    std::ofstream(dir_.file("usbdio/usbdio.ini"))
        << "[device0]\nserial=SIM-X1\ntype=DIOX\ninputs=20\noutputs=2\nbuttons=0\npsalarms=-1\n";
    const ToolRun r = run("--simulate extended");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "2.31        8  2/4  0/4    2    0  free")) << r.output;
    const ToolRun json = run("--simulate extended --json");
    EXPECT_TRUE(contains(json.output,
                         "\"inputs\": 8, \"outputs\": 2, \"buttons\": 0, \"psalarms\": 2, "
                         "\"poe_ports\": 0, \"board_counts\": {\"inputs\": 8, \"outputs\": 4, "
                         "\"buttons\": 4, \"psalarms\": 2, \"poe_ports\": 0}}"))
        << json.output;
}

// Like gpiomon: one line per change, not for the state each point starts in.
TEST_F(BoardsToolTest, WatchPrintsTheChangesOfOneBoard) {
    // The script makes three changes, which is what --count 3 asks for. Its values are the
    // opposite of the state printed for a button: "button 0 0" is expected as rising (1).
    const ToolRun r = run("--simulate extended --simulate poe --watch SIM-X1 --count 3",
                          "input 2 0\ninput 2 1\nbutton 0 0\n");
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* line : {" SIM-X1 inputs 2 rising (1)\n", " SIM-X1 inputs 2 falling (0)\n",
                             " SIM-X1 buttons 0 rising (1)\n"}) {
        EXPECT_TRUE(contains(r.output, line)) << line << "\n" << r.output;
    }
    // The script does not touch input 0, so a line about it could only be its starting state.
    EXPECT_FALSE(contains(r.output, "inputs 0")) << r.output;
}

// A FIFO as the INI file must not hold the tool (it reads the file through the plug-in's
// own code); `timeout` bounds the run, so a wait shows as its status 124.
TEST_F(BoardsToolTest, AnIniFileThatIsAFifoDoesNotHoldTheTool) {
    ASSERT_EQ(::mkfifo(dir_.file("fifo.ini").c_str(), 0644), 0);
    const ToolRun r = korvel::test::runShell("cd " + dir_.path() +
                                             " && timeout 10 " KORVEL_BOARDS_PATH
                                             " --simulate basic --ini fifo.ini </dev/null 2>&1");
    EXPECT_NE(r.status, 124) << "korvel-boards waited on the FIFO";
    EXPECT_TRUE(contains(r.output, "-      1-1      SIM-B1           -")) << r.output;
}

}  // namespace
