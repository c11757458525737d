// korvel-host typed at: on a real pseudo-terminal, with the line editor, its history and
// a board simulated in the tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "support/shell_run.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kPrompt = "korvel> ";
constexpr const char* kUp = "\033[A";

// The tool on the slave side of a pseudo-terminal; what it writes is read here until a
// text shows or a deadline passes. Each wait searches on from where the last one matched.
class Terminal {
  public:
    Terminal(const std::string& dir, const std::vector<std::string>& args) {
        winsize size{};
        size.ws_row = 40;
        size.ws_col = 250;  // wide: no line the tool prints wraps
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            // The plug-in keeps its files in the working directory, the editor its
            // history in HOME: both in the temp dir.
            if (chdir(dir.c_str()) != 0 || setenv("HOME", dir.c_str(), 1) != 0 ||
                setenv("TERM", "xterm", 1) != 0) {
                _exit(126);
            }
            korvel::test::execProgram(KORVEL_HOST_TOOL_PATH, args);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0) {
            close(master_);
        }
    }
    bool started() const { return pid_ > 0 && master_ >= 0; }

    void type(const std::string& keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }

    // True once `text` shows after the last match, as a person would read the screen
    // (escape sequences and carriage returns taken out); the cursor then moves past it.
    bool waitFor(const std::string& text, std::chrono::seconds within = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        for (;;) {
            const size_t at = screen().find(text, from_);
            if (at != std::string::npos) {
                from_ = at + text.size();
                return true;
            }
            if (!readSome(deadline)) {
                return false;
            }
        }
    }

    // The exit status once the tool has ended by itself; -1 when it did not in time.
    int exitStatus() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (readSome(deadline)) {
        }
        for (;;) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            // The terminal is closed, the process not yet reaped: it is on its way out.
            pollfd none{-1, 0, 0};
            poll(&none, 0, 50);
        }
    }

    std::string screen() const {
        std::string text;
        for (size_t i = 0; i < raw_.size(); ++i) {
            if (raw_[i] == '\r') {
                continue;
            }
            if (raw_[i] == '\033' && i + 1 < raw_.size() && raw_[i + 1] == '[') {
                i += 2;
                while (i < raw_.size() && (raw_[i] < 0x40 || raw_[i] > 0x7e)) {
                    ++i;
                }
                continue;
            }
            text += raw_[i];
        }
        return text;
    }
    std::string rest() const { return screen().substr(std::min(from_, screen().size())); }

    // The lines as a terminal shows them: a carriage return goes back to the start of the
    // line, "erase to the end of the line" erases, other escape sequences change nothing.
    std::vector<std::string> shownLines() const {
        std::vector<std::string> lines(1);
        size_t column = 0;
        for (size_t i = 0; i < raw_.size(); ++i) {
            const char c = raw_[i];
            if (c == '\033' && i + 1 < raw_.size() && raw_[i + 1] == '[') {
                i += 2;
                while (i < raw_.size() && (raw_[i] < 0x40 || raw_[i] > 0x7e)) {
                    ++i;
                }
                if (i < raw_.size() && raw_[i] == 'K') {
                    lines.back().resize(std::min(column, lines.back().size()));
                }
            } else if (c == '\r') {
                column = 0;
            } else if (c == '\n') {
                lines.emplace_back();
                column = 0;
            } else {
                std::string& line = lines.back();
                if (column < line.size()) {
                    line[column] = c;
                } else {
                    line.append(column - line.size(), ' ').push_back(c);
                }
                ++column;
            }
        }
        return lines;
    }

  private:
    // False at the deadline or once the tool closed the terminal.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        while (!closed_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0) {
                raw_.append(buffer, static_cast<size_t>(n));
                return true;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            closed_ = true;  // EIO: the last holder of the slave side is gone
        }
        return false;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    bool ended_ = false;
    bool closed_ = false;
    std::string raw_;
    size_t from_ = 0;
};

class InteractivePromptTest : public ::testing::Test {
  protected:
    std::vector<std::string> args() const {
        return {"--simulate", "extended", "--watchdog-period", "0", "--no-indent"};
    }
    std::string history() const {
        std::ifstream in(dir_ + "/.korvel-host_history");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The tool runs here: the plug-in keeps its files in the working directory.
    korvel::test::TempDir temp_{"korvel-prompt-test"};
    const std::string dir_ = temp_.path();
};

// The history file may keep blanks encoded; either way the line is there.
bool historyHas(const std::string& history, std::string line) {
    if (history.find(line) != std::string::npos) {
        return true;
    }
    for (size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at)) {
        line.replace(at, 1, "\\040");
    }
    return history.find(line) != std::string::npos;
}

const char* const kOutputOn = "<Device Number=\"1\"><Trigger><Output Number=\"1\" Time=\"";

TEST_F(InteractivePromptTest, TypedCommandsRunAndAreKeptInTheHistory) {
    {
        Terminal t(dir_, args());
        ASSERT_TRUE(t.started());
        ASSERT_TRUE(t.waitFor("ready; type help")) << t.screen();
        ASSERT_TRUE(t.waitFor(kPrompt)) << t.screen();

        t.type("help\r");
        EXPECT_TRUE(t.waitFor("commands:")) << t.screen();
        EXPECT_TRUE(t.waitFor("list the simulated boards")) << t.screen();

        t.type("sim boards\r");
        EXPECT_TRUE(t.waitFor("1-1 SIM-X1 USB DIO Extended (open), board 1")) << t.screen();

        t.type("command output 1 1 on\r");
        EXPECT_TRUE(t.waitFor(kOutputOn)) << t.screen();
        EXPECT_TRUE(t.waitFor(kPrompt)) << t.screen();

        // Up: the last line back in the editor; Enter sends it again.
        t.type(kUp);
        EXPECT_TRUE(t.waitFor("command output 1 1 on")) << t.screen();
        t.type("\r");
        EXPECT_TRUE(t.waitFor(kOutputOn)) << t.screen();
        EXPECT_TRUE(t.waitFor(kPrompt)) << t.screen();

        // Ctrl-D on an empty line is the end of input.
        t.type("\004");
        EXPECT_TRUE(t.waitFor("Close returned")) << t.screen();
        EXPECT_TRUE(t.waitFor("Unload returned")) << t.screen();
        EXPECT_EQ(t.exitStatus(), 0) << t.screen();
    }
    const std::string saved = history();
    for (const char* line : {"help", "sim boards", "command output 1 1 on"}) {
        EXPECT_TRUE(historyHas(saved, line)) << line << " not in\n" << saved;
    }

    // The next session starts with that history.
    Terminal again(dir_, args());
    ASSERT_TRUE(again.started());
    ASSERT_TRUE(again.waitFor("ready; type help")) << again.screen();
    ASSERT_TRUE(again.waitFor(kPrompt)) << again.screen();
    again.type(kUp);
    EXPECT_TRUE(again.waitFor("command output 1 1 on")) << again.screen();
    again.type("\r");
    EXPECT_TRUE(again.waitFor(kOutputOn)) << again.screen();
    again.type("quit\r");
    EXPECT_TRUE(again.waitFor("Unload returned")) << again.screen();
    EXPECT_EQ(again.exitStatus(), 0) << again.screen();
}

// Lines that arrive while a line is half typed (heartbeats here, every second) leave the
// prompt and the typed text below them, and the line goes on being edited.
TEST_F(InteractivePromptTest, OutputWhileTypingRedrawsTheHalfTypedLine) {
    std::vector<std::string> withHeartbeats = args();
    withHeartbeats.push_back("--heartbeats");
    Terminal t(dir_, withHeartbeats);
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ready; type help")) << t.screen();
    ASSERT_TRUE(t.waitFor(kPrompt)) << t.screen();

    t.type("sim bo");
    ASSERT_TRUE(t.waitFor("sim bo")) << t.screen();
    ASSERT_TRUE(t.waitFor("] heartbeat\n")) << t.screen();
    EXPECT_TRUE(t.waitFor(std::string(kPrompt) + "sim bo", std::chrono::seconds(20)))
        << "not redrawn after the heartbeat:\n"
        << t.rest();

    t.type("ards\r");
    EXPECT_TRUE(t.waitFor("1-1 SIM-X1 USB DIO Extended (open), board 1")) << t.screen();
    // Keys typed while a command still runs meet the terminal in cooked mode, where
    // Ctrl-D is the kernel's end of file and reaches the editor as a NUL: the prompt first.
    EXPECT_TRUE(t.waitFor(kPrompt)) << t.screen();
    t.type("\004");
    EXPECT_TRUE(t.waitFor("Unload returned")) << t.screen();
    EXPECT_EQ(t.exitStatus(), 0) << t.screen();
}

// The prompt is drawn once after a command that printed, and never inside a line the
// plug-in's threads print while it is drawn (four boards report their points at once).
TEST_F(InteractivePromptTest, ThePromptIsDrawnOnceAndNeverInsideAPrintedLine) {
    Terminal t(dir_, {"--simulate", "extended:4", "--watchdog-period", "0", "--no-indent"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.waitFor("ready; type help")) << t.screen();
    // Each command with what it prints; typed while the boards' first reports still come
    // in, its echo may be drawn in pieces between them.
    const std::pair<const char*, const char*> commands[] = {
        {"sim boards", "1-4 SIM-X4 USB DIO Extended (open), board 4"},
        {"poll", "Write (poll) returned 0"},
        {"help", "list the simulated boards"},
        {"sim input 1 2 0", "<Device Number=\"1\"><Trigger><Input Number=\"2\" Alarm=\"1\""}};
    for (const auto& [command, printed] : commands) {
        ASSERT_TRUE(t.waitFor(kPrompt)) << t.screen();
        t.type(std::string(command) + "\r");
        ASSERT_TRUE(t.waitFor(printed)) << t.screen();
    }
    ASSERT_TRUE(t.waitFor(kPrompt)) << t.screen();
    t.type("quit\r");
    EXPECT_TRUE(t.waitFor("Unload returned")) << t.screen();
    EXPECT_EQ(t.exitStatus(), 0) << t.screen();

    const std::string prompt = kPrompt;
    for (const std::string& line : t.shownLines()) {
        EXPECT_EQ(line.find(prompt + prompt), std::string::npos) << line;
        if (line.rfind("[", 0) != 0) {
            continue;  // the prompt, with what was typed
        }
        // A printed line: no prompt inside it, nor a piece of one at its end.
        EXPECT_EQ(line.find("korvel>"), std::string::npos) << line;
        for (size_t n = 1; n <= prompt.size(); ++n) {
            EXPECT_FALSE(line.size() >= n && line.compare(line.size() - n, n, prompt, 0, n) == 0)
                << line;
        }
    }
}

}  // namespace
