// korvel-host as people run it: a script against the built plug-in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "support/shell_run.h"
#include "support/temp_dir.h"

namespace {

using ToolRun = korvel::test::ShellRun;

// Runs the tool in a temp dir that each test gets for itself. spawn() keeps the two output streams
// apart and can send signals or type lines while the tool runs; runScript() is the shorter way for
// a fixed script, with both streams merged into one text.
class HostToolTest : public ::testing::Test {
  protected:
    // Runs the tool with `args` in the temp dir, stdout and stderr apart. Its stdin stays
    // open until the tool ends, unless `closeInput`; once `signalAfter` shows on stdout it
    // gets `signal`. Generous limits: a loaded machine is slow, never wrong.
    struct Spawned {
        int status = -1;  // exit status; -1 when killed
        std::string out;
        std::string err;
    };
    // Signals sent, or lines typed, in turn: each once its text shows on stdout or stderr.
    struct Step {
        // Looked for in all the output so far, not only in what came after the step before. A text
        // that also occurs earlier would let its step go too soon.
        std::string after;
        // Counts only when `input` is empty; steps that type something pass 0.
        int signal;
        std::string input = std::string();  // typed instead, when not empty
    };
    Spawned spawn(const std::vector<std::string>& args, bool closeInput,
                  const std::string& signalAfter = std::string(), int signal = 0) {
        std::vector<Step> steps;
        // Without a text to wait for there are no steps, and the tool simply runs to its end.
        if (!signalAfter.empty()) {
            steps.push_back({signalAfter, signal});
        }
        return spawn(args, closeInput, steps);
    }
    // `started` gets the tool's process id.
    Spawned spawn(const std::vector<std::string>& args, bool closeInput,
                  const std::vector<Step>& steps,
                  const std::function<void(pid_t)>& started = nullptr) {
        Spawned result;
        int in[2];
        int out[2];
        int err[2];
        // Close-on-exec keeps the pipes' original descriptors out of the tool. If it inherited the
        // write end of its own stdin, closing that end here would not give it an end of input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2";
            return result;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // The copies made by dup2 do not have the close-on-exec flag, so exactly these three
            // stay open across the exec.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Only the child changes directory; the test process stays where it is.
            if (chdir(dir_.c_str()) != 0) {
                // _exit leaves without running the test process's exit handlers or flushing its
                // copied stdio buffers a second time.
                _exit(126);
            }
            korvel::test::execProgram(KORVEL_HOST_TOOL_PATH, args);
        }
        // The parent must drop the tool's ends. With a write end of stdout or stderr still open
        // here, read would not report the end of the stream and the loop below would run until its
        // deadline.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        // Called before any output is read, so it must not wait for something the tool prints; a
        // caller that has to wait does so in a thread of its own.
        if (started) {
            started(pid);
        }
        if (closeInput) {
            close(in[1]);
        }
        size_t step = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        // A stream that has ended gets descriptor -1, which poll skips with revents 0. The loop
        // ends when both are -1.
        pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
            // The timeout of one second brings a silent tool back to the deadline check; an
            // interrupted poll takes the same way.
            if (poll(fds, 2, 1000) <= 0) {
                continue;
            }
            for (int i = 0; i < 2; ++i) {
                // Any event leads to a read, not only POLLIN: a hang-up without data shows as a
                // read of 0 bytes, which closes the stream below.
                if (fds[i].revents == 0) {
                    continue;
                }
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    continue;
                }
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            }
            // Searching the collected text finds a mark even when two reads split it. At most one
            // step is taken per round, so the next one is looked at only after more output or the
            // end of a stream.
            if (step < steps.size() && (result.out.find(steps[step].after) != std::string::npos ||
                                        result.err.find(steps[step].after) != std::string::npos)) {
                if (steps[step].input.empty()) {
                    // The tool has not been waited for yet, so its process id cannot have passed
                    // to another process, even if it has already ended.
                    kill(pid, steps[step].signal);
                } else if (!closeInput) {
                    // Only reached with stdin still open. When `closeInput` is set, the step is
                    // counted but nothing is typed.
                    const std::string& typed = steps[step].input;
                    EXPECT_EQ(write(in[1], typed.data(), typed.size()),
                              static_cast<ssize_t>(typed.size()));
                }
                ++step;
            }
        }
        // A stream still open here means the deadline has passed. The tool is killed so that
        // waitpid below cannot block.
        if (fds[0].fd >= 0 || fds[1].fd >= 0) {
            ADD_FAILURE() << "the tool did not end; output so far:\n" << result.out << result.err;
            kill(pid, SIGKILL);
        }
        for (const pollfd& p : fds) {
            if (p.fd >= 0) {
                close(p.fd);
            }
        }
        // Held open until now, so that a tool reading its commands from stdin does not see an end
        // of input and leave by itself before the steps are done.
        if (!closeInput) {
            close(in[1]);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A tool that dies from a signal gives -1, one that catches it and exits by itself gives
        // its own status; the signal tests depend on this difference.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Fewer steps than asked for means a text did not show; `step` is then the index of the
        // first one missing. The message is built only on failure, so an empty list is not
        // indexed.
        EXPECT_EQ(step, steps.size())
            << "\"" << steps[std::min(step, steps.size() - 1)].after << "\" never came:\n"
            << result.out << result.err;
        return result;
    }

    // The options go into the shell's command line as they are, so the shell splits them at
    // spaces. Since stderr is merged into the output, tests that care which stream a text came
    // from use spawn() instead.
    ToolRun runScript(const std::string& script, const std::string& options) {
        const std::string path = dir_ + "/script";
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before the tool opens it.
        std::ofstream(path) << script;
        // The plug-in's working directory is the host's: keep it in the temp dir.
        const std::string command = "cd " + dir_ + " && " KORVEL_HOST_TOOL_PATH " --script " +
                                    path + " " + options + " 2>&1";
        return korvel::test::runShell(command);
    }

    // The tool runs here: the plug-in keeps its files in the working directory.
    korvel::test::TempDir temp_{"korvel-host-test"};
    // Must stay below temp_: members are initialized in the order of their declaration, and this
    // one reads the path.
    const std::string dir_ = temp_.path();
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A newline at the end adds no empty line: "a\nb\n" gives two lines, an empty text none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        all.push_back(line);
    }
    return all;
}

// True when the parts come in this order in the text.
bool inOrder(const std::string& text, const std::vector<std::string>& parts) {
    size_t from = 0;
    for (const std::string& part : parts) {
        from = text.find(part, from);
        if (from == std::string::npos) {
            return false;
        }
        // Moves past the part just found, so two equal parts need two occurrences and parts cannot
        // overlap.
        from += part.size();
    }
    return true;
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
    // Each text is looked for by itself, so this test says nothing about their order;
    // TheEndOfInputClosesAndUnloads checks the order of the shutdown.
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
    // The line has level 25, as the test above shows, and 25 is below the threshold of 50.
    EXPECT_FALSE(contains(run.output, "Loaded and opened.")) << run.output;
}

TEST_F(HostToolTest, AFailedWaitOrUnknownCommandEndsTheScriptWithStatusOne) {
    // The seek after the failing command is a probe: its answer must be missing, which shows that
    // the script stopped there, while the plug-in is still unloaded in the normal way.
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

TEST_F(HostToolTest, AUsageErrorIsOneLineOnStderrAndAPointerToHelp) {
    struct Case {
        std::vector<std::string> args;
        const char* problem;
    };
    // The values probe the parsing: 4294967296 is 2^32 and would become 0 if cut to 32 bits, " 5"
    // has a space that the C conversion functions skip, "2s" has text left over, and nan is
    // neither below 0 nor above 1000000, so a test for those two alone would let it pass.
    const Case cases[] = {
        {{"--frobnicate"}, "korvel-host: unknown option --frobnicate"},
        {{"-x"}, "korvel-host: unknown option -x"},
        {{"--log-level", "x"}, "korvel-host: --log-level: an integer wanted, not \"x\""},
        {{"--log-level", "4294967296"}, "--log-level: an integer wanted, not \"4294967296\""},
        {{"--log-level", " 5"}, "--log-level: an integer wanted, not \" 5\""},
        {{"--watchdog-period", "-1"},
         "--watchdog-period: seconds (0 to 1000000) wanted, not \"-1\""},
        {{"--watchdog-period=nan"},
         "--watchdog-period: seconds (0 to 1000000) wanted, not \"nan\""},
        {{"--watchdog-period", "2s"}, "wanted, not \"2s\""},
        {{"--indent=1"}, "korvel-host: --indent takes no value"},
        {{"--plugin"}, "korvel-host: --plugin wants a value"},
        {{"stray"}, "korvel-host: unexpected argument stray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        // With stdin closed, a tool that wrongly took the option would reach the end of its input
        // and leave with another status instead of waiting for commands.
        const Spawned run = spawn(c.args, true);
        // Usage errors end with 2, a script that fails while running with 1.
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> said = lines(run.err);
        ASSERT_EQ(said.size(), 2u) << run.err;
        EXPECT_TRUE(contains(said[0], c.problem)) << said[0];
        EXPECT_EQ(said[1], "Try 'korvel-host --help' for more information.");
    }
}

TEST_F(HostToolTest, HelpAndVersionGoToStdout) {
    Spawned run = spawn({"--help"}, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(contains(run.out, "usage: korvel-host")) << run.out;
    EXPECT_TRUE(contains(run.out, "--version")) << run.out;
    EXPECT_EQ(run.err, "");

    run = spawn({"--version"}, true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.out).size(), 1u) << run.out;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(run.out.rfind("korvel-host ", 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
}

TEST_F(HostToolTest, ACommandErrorGoesToStderrWithWhatWasWantedAndGiven) {
    // Range errors stand beside plain nonsense: 1e400 is too large for a double, and 0x100000000
    // is one more than the largest control code, 4294967295.
    for (const auto& [script, problem] : std::vector<std::pair<std::string, std::string>>{
             {"sleep soon\n", "error: seconds (0 to 1000000) wanted, not \"soon\""},
             {"sleep 1e400\n", "error: seconds (0 to 1000000) wanted, not \"1e400\""},
             {"ioctl 0x100000000\n", "error: a control code (0 to 4294967295) wanted, not"},
             {"ioctl -1\n", "error: a control code (0 to 4294967295) wanted, not \"-1\""},
             {"frobnicate\n", "error: unknown command \"frobnicate\""}}) {
        SCOPED_TRACE(script);
        // Opening the stream empties the file, so each round replaces the script of the one
        // before. The added seek shows whether the tool went on after the error.
        std::ofstream(dir_ + "/script") << script << "seek\n";
        const Spawned run = spawn({"--script", dir_ + "/script", "--watchdog-period", "0"}, true);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(contains(run.err, problem)) << run.err;
        EXPECT_FALSE(contains(run.out, "error:")) << run.out;
        EXPECT_FALSE(contains(run.out, "Seek returned")) << run.out;
        EXPECT_TRUE(inOrder(run.out, {"Close returned", "Unload returned"})) << run.out;
    }
}

TEST_F(HostToolTest, TheEndOfInputClosesAndUnloads) {
    // Without a script the commands come from stdin, which is at its end from the start.
    const Spawned run = spawn({"--watchdog-period", "0"}, true);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(inOrder(run.out, {"Loaded and opened.", "Close returned", "IOCTL 1 returned",
                                  "Read returned", "Unload returned", "plug-in unloaded"}))
        << run.out;
}

// Ctrl-C (or SIGTERM) at the prompt, in a sleep or in a wait: the host shuts the plug-in
// down before it leaves, with the status of a death by that signal.
TEST_F(HostToolTest, ASignalClosesAndUnloadsBeforeExit) {
    struct Case {
        const char* script;  // none: commands from stdin, which stays open
        int signal;
        const char* name;
    };
    // The waits of 600 s are longer than the 120 s spawn() allows, so a case cannot pass just
    // because its wait ran out.
    const Case cases[] = {{nullptr, SIGINT, "SIGINT"},
                          {"sleep 600\n", SIGTERM, "SIGTERM"},
                          {"wait never-sent 600\n", SIGINT, "SIGINT"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script != nullptr ? c.script : "stdin");
        std::vector<std::string> args = {"--watchdog-period", "0.2"};
        if (c.script != nullptr) {
            std::ofstream(dir_ + "/script") << c.script << "seek\n";
            args.insert(args.end(), {"--script", dir_ + "/script"});
        }
        // The signal goes out once this line shows, so the plug-in is open by then and there is
        // something to shut down.
        const Spawned run = spawn(args, false, "Loaded and opened.", c.signal);
        // SIGINT gives 130 and SIGTERM 143, as exit statuses: had the signal itself killed the
        // tool, spawn() would report -1.
        EXPECT_EQ(run.status, 128 + c.signal) << run.out << run.err;
        EXPECT_TRUE(inOrder(run.out, {std::string("interrupted by ") + c.name, "Close returned",
                                      "Unload returned", "plug-in unloaded"}))
            << run.out;
        EXPECT_FALSE(contains(run.out, "Seek returned")) << run.out;
        EXPECT_FALSE(contains(run.err, "error:")) << run.err;
    }
}

// A shutdown that hangs (here the command loop blocked reading a FIFO that stays open
// with nothing written): the first signal says that a second one leaves at once, and the
// second one does.
TEST_F(HostToolTest, ASecondSignalLeavesAtOnce) {
    const std::string fifo = dir_ + "/fifo";
    // Opening a FIFO for reading blocks until a writer opens it, and reading blocks while that
    // writer holds it open without writing. This is what keeps the command loop busy.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(dir_ + "/script") << "storage @" << fifo << "\nseek\n";
    std::atomic<bool> ended{false};
    // Set by the signalling thread and read here only after the join.
    int writer = -1;
    std::thread signaller;
    // Two signals from two places: the thread sends the first as soon as the tool has opened the
    // FIFO, and the step sends the second when the tool has announced what it will do.
    const Spawned run =
        spawn({"--script", dir_ + "/script", "--watchdog-period", "0"}, false,
              std::vector<Step>{{"a second one leaves at once", SIGTERM}}, [&](pid_t pid) {
                  signaller = std::thread([&, pid] {
                      // Open for writing returns once the tool has the FIFO open for reading.
                      writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                      // If the tool ended without opening the FIFO, this open returns only when
                      // the test opens the reading end below. `ended` is set by then, and the
                      // process id, which may belong to another process, is left alone.
                      if (!ended) {
                          kill(pid, SIGTERM);
                      }
                  });
              });
    // Must come before the open below, which may release the thread: it has to find the flag set.
    ended = true;
    // O_NONBLOCK lets this open return even with no writer there. Without a reader, a thread still
    // waiting in its own open would make the join hang.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // frees a writer
    signaller.join();
    // Closed only after the join, so that the reading end is there for as long as the thread may
    // need it.
    close(reader);
    close(writer);
    EXPECT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
    EXPECT_TRUE(inOrder(run.err, {"korvel-host: SIGTERM: closing and unloading",
                                  "korvel-host: second SIGTERM: leaving at once"}))
        << run.err;
    EXPECT_FALSE(contains(run.out, "Seek returned")) << run.out;
}

// The words a command starts with, and its arguments, as `help` lists them.
std::vector<std::string> helpUsages(const std::string& help) {
    std::vector<std::string> usages;
    bool listed = false;
    for (const std::string& line : lines(help)) {
        // Stays true once the heading has passed, so lines before it, such as log lines of a run,
        // are not taken for commands.
        listed = listed || line == "commands:";
        // Exactly two spaces of indent mark a command; deeper lines continue a description.
        if (listed && line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ') {
            // The usage ends at the next two spaces in a row. In "  sim attach MODEL  text" they
            // are at 18, so 16 characters from position 2 are taken. Without them the rest of the
            // line is the usage.
            usages.push_back(line.substr(2, line.find("  ", 2) - 2));
        }
    }
    return usages;
}

// Finds the source tree from this file's own path, so the tree must still be there when the test
// runs. A file that cannot be read gives an empty text, and the comparisons with it fail.
std::string sourceFile(const std::string& relative) {
    const std::string self = __FILE__;
    std::ifstream in(self.substr(0, self.rfind("/tests/host/")) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The man page: the head line of each item of COMMANDS, without its font changes.
std::vector<std::string> manUsages(const std::string& page) {
    std::vector<std::string> usages;
    bool inCommands = false;
    bool head = false;
    for (std::string line : lines(page)) {
        if (line.rfind(".SH", 0) == 0) {
            // Each section heading decides anew, so the items of later sections are not collected.
            inCommands = line == ".SH COMMANDS";
            continue;
        }
        if (!inCommands) {
            continue;
        }
        if (head) {
            // Drops the macro at the start of the line: ".B sim clock \\fIBOARD SECONDS\\fR"
            // becomes "sim clock BOARD SECONDS" once the font changes are gone too.
            line = line.substr(line.find(' ') + 1);
            for (const char* font : {"\\fB", "\\fI", "\\fR", "\\fP"}) {
                for (size_t at = line.find(font); at != std::string::npos; at = line.find(font)) {
                    line.erase(at, 3);
                }
            }
            for (size_t at = line.find("\\-"); at != std::string::npos; at = line.find("\\-")) {
                // Removes only the backslash, so the hyphen remains and the next search goes on to
                // a later one.
                line.erase(at, 1);
            }
            usages.push_back(line);
        }
        // The line after .TP is the item's head. This is set after the head has been handled, so
        // it speaks of the next line.
        head = line == ".TP";
    }
    return usages;
}

// The walk-through's table: the first cell of each row, `|` unescaped.
std::vector<std::string> walkthroughUsages(const std::string& doc) {
    std::vector<std::string> usages;
    const size_t start = doc.find("\n## The stand-in's commands");
    // Starts one character further on, so the section's own heading is not found again. If no
    // heading follows, the length becomes huge and substr takes all the rest.
    const size_t end = doc.find("\n## ", start + 1);
    for (const std::string& line : lines(doc.substr(start, end - start))) {
        if (line.rfind("| `", 0) != 0) {
            continue;
        }
        // The cell's text starts after the three characters of "| `" and runs to the closing
        // backtick.
        std::string usage = line.substr(3, line.find('`', 3) - 3);
        for (size_t at = usage.find("\\|"); at != std::string::npos; at = usage.find("\\|")) {
            usage.erase(at, 1);
        }
        usages.push_back(usage);
    }
    return usages;
}

TEST_F(HostToolTest, HelpTheManPageAndTheWalkthroughListTheSameCommands) {
    const Spawned help = spawn({"--help"}, true);
    const std::vector<std::string> table = helpUsages(help.out);
    // Guards the comparisons below: if the heading of the list changed, every list could come out
    // empty and still be equal.
    ASSERT_GT(table.size(), 25u) << help.out;
    for (const char* command : {"sim attach MODEL", "sim clock BOARD SECONDS", "help", "quit"}) {
        EXPECT_NE(std::find(table.begin(), table.end(), command), table.end()) << command;
    }
    // Compares the order as well as the words, so a new command goes to the same place in the
    // help, the man page and the walk-through.
    EXPECT_EQ(manUsages(sourceFile("man/korvel-host.1")), table);
    EXPECT_EQ(walkthroughUsages(sourceFile("docs/walkthrough.md")), table);
    // The command "help" prints the same list.
    const ToolRun typed = runScript("help\n", "--watchdog-period 0");
    // This output also holds what the tool prints around the list, and helpUsages() must pick out
    // the same commands from it.
    EXPECT_EQ(helpUsages(typed.output), table) << typed.output;
    // Both man pages tell --version.
    for (const char* page : {"man/korvel-host.1", "man/korvel-boards.1"}) {
        EXPECT_TRUE(contains(sourceFile(page), ".B \\-\\-version\n")) << page;
    }
}

TEST_F(HostToolTest, HelpNamesThePluginsLoadedByDefault) {
    const Spawned help = spawn({"--help"}, true);
    EXPECT_TRUE(contains(help.out, KORVEL_PLUGIN_PATH ";")) << help.out;
    EXPECT_TRUE(contains(help.out, "with --simulate ")) << help.out;
}

// What the stand-in sends is printed before it goes, and the simulated board tells what
// it did with it.
TEST_F(HostToolTest, PollAndResetShowWhatIsSentAndWhatTheBoardDid) {
    // Each step waits for the effect of the one before, so the board has done its reset before the
    // watchdog is answered and its clock moved. Stdin stays open, and only the typed quit ends the
    // tool.
    const Spawned run =
        spawn({"--simulate", "poe", "--watchdog-period", "0", "--no-indent"}, false,
              std::vector<Step>{{"Loaded and opened.", 0, "poll\ncommand reset 1 1\n"},
                                {"(Number 1) reset", 0, "watchdog\nsim clock 1-1 40\n"},
                                {"the board resets", 0, "quit\n"}});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The newlines at the ends pin down whole lines: with --no-indent each document must be
    // printed on one line. The reset names Number 1, which the board reports as its PoE port 2.
    EXPECT_TRUE(inOrder(
        run.out,
        {"] command <Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>\n", "Write (poll) returned 0",
         "] command <Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><PoE><Port "
         "Number=\"1\" Reset=\"1\"/></PoE></Device></Devices></Kalo>\n",
         "] 1-1: PoE port 2 (Number 1) reset\n", "] 1-1: watchdog ran out: the board resets\n"}))
        << run.out;
}

TEST_F(HostToolTest, AnExplicitPluginIsLoadedAsGivenAlsoWithSimulate) {
    const ToolRun run = runScript("unload\n", std::string("--plugin ") + KORVEL_PLUGIN_PATH +
                                                  " --simulate extended --watchdog-period 0");
    EXPECT_EQ(run.status, 0) << run.output;
    // The newline after the path makes sure that exactly this file is loaded, and not one whose
    // name only begins the same way, although --simulate is given too.
    EXPECT_TRUE(contains(run.output, std::string("] loading ") + KORVEL_PLUGIN_PATH + "\n"))
        << run.output;
}

TEST_F(HostToolTest, AScriptThatIsADirectoryIsRefused) {
    const Spawned run = spawn({"--script", dir_}, true);
    // The same status as for a usage error. The missing "loading" below shows that the refusal
    // comes before the plug-in is touched.
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_TRUE(contains(run.err, "--script " + dir_ + " is a directory, not a file of commands"))
        << run.err;
    EXPECT_FALSE(contains(run.out, "loading")) << run.out;
}

}  // namespace
