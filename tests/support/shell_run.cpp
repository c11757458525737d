/*
 * Starts other programs for tests, through a shell whose output is collected or by exec in a
 * forked child.
 */
#include "support/shell_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>

namespace korvel::test {

ShellRun runShell(const std::string& command) {
    ShellRun run;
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
    // Waits for the shell, so it follows the read to end of file; closing earlier could end a
    // still-writing command by SIGPIPE.
    const int status = pclose(pipe);
    run.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

void execProgram(const char* program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(program, argv.data());
    // Unlike exit, skips the atexit handlers and stdio buffers inherited from the parent.
    _exit(127);
}

}  // namespace korvel::test
