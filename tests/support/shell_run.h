// A shell command's standard output and exit status, for tests of the command-line tools.
#pragma once

#include <string>
#include <vector>

namespace korvel::test {

struct ShellRun {
    int status = -1;  // exit status; -1 when it could not run or did not exit normally
    std::string output;
};

// Runs `command` with /bin/sh and reads all it prints; a command that cannot be started
// fails the calling test.
ShellRun runShell(const std::string& command);

// In a forked child: replaces it with `program` run with `args`; exit status 127 when
// that fails.
[[noreturn]] void execProgram(const char* program, const std::vector<std::string>& args);

}  // namespace korvel::test
