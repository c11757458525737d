// The built library as the host sees it: an i386 shared object exporting exactly the
// eight entry points, and one that dlclose really removes from the process.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "plugin_test_support.h"
#include "support/shell_run.h"

namespace korvel::host::testing {
namespace {

// Output of a shell command; fails the test when it cannot run or exits non-zero.
std::string commandOutput(const std::string& command) {
    // A failed command is recorded as a test failure, but its output is still returned, so the
    // caller's own check goes on and shows what was printed.
    const korvel::test::ShellRun run = korvel::test::runShell(command);
    EXPECT_EQ(run.status, 0) << command;
    return run.output;
}

std::string realPath(const std::string& path) {
    // The memory map names the resolved file, so a path through a symbolic link would not match
    // there. If it cannot be resolved, the path is returned as given.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

bool mappedIntoThisProcess(const std::string& path) {
    // Opened anew on each call, so the same function can answer before and after dlclose.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // The file's path is the last field of a maps line, so the line's tail is compared. The
        // length check comes first because the subtraction would wrap around on a shorter line.
        if (line.size() >= path.size() &&
            line.compare(line.size() - path.size(), path.size(), path) == 0) {
            return true;
        }
    }
    return false;
}

TEST(Exports, ExactlyTheEightEntryPointsAreDefined) {
    std::istringstream symbols(commandOutput("nm -D --defined-only " KORVEL_PLUGIN_PATH));
    std::set<std::string> names;
    std::string line;
    while (std::getline(symbols, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // T marks a global symbol in the code section; exported data or a weak symbol has another
        // letter and fails here, even before the names are compared.
        EXPECT_EQ(type, "T") << line;
        names.insert(name);
    }
    const std::set<std::string> expected = {"Close", "IOCTL", "Load",   "Open",
                                            "Read",  "Seek",  "Unload", "Write"};
    EXPECT_EQ(names, expected);
}

TEST(Exports, NoUniqueSymbolPinsTheLibrary) {
    const std::string symbols = commandOutput("readelf --dyn-syms -W " KORVEL_PLUGIN_PATH);
    // The glibc loader does not unload a library once it has bound a unique symbol from it, so a
    // single one would make dlclose leave the library mapped.
    EXPECT_EQ(symbols.find("UNIQUE"), std::string::npos) << symbols;
}

TEST(Exports, IsAnI386SharedObject) {
    // -L follows a symbolic link to describe the library itself.
    const std::string description = commandOutput("file -L " KORVEL_PLUGIN_PATH);
    EXPECT_NE(description.find("ELF 32-bit LSB shared object, Intel 80386"), std::string::npos)
        << description;
}

// After a whole run (threads, timer, documents), dlclose must unmap the library.
TEST(Exports, DlcloseUnloadsTheLibraryAfterAFullRun) {
    const std::string path = realPath(KORVEL_PLUGIN_PATH);
    HostServiceRecorder recorder;
    {
        PluginHost host(KORVEL_PLUGIN_PATH, recorder);
        // Proves that the path can be found in the map at all; otherwise the check after
        // shutDown() could pass on a path that never matches.
        ASSERT_TRUE(mappedIntoThisProcess(path));
        host.load();
        host.open();
        host.startEventLoop();
        host.startRead();
        host.ioctl(2, "<Kalo><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage></Kalo>");
        host.write("<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>");
        host.writeWatchdogAnswer();
        // Waits for a heartbeat, so that the plug-in has really been at work before it is closed.
        ASSERT_TRUE(recorder.waitFor(
            [](const HostServiceRecorder::Records& records) {
                for (const auto& r : records) {
                    if (r.isHeartbeat()) {
                        return true;
                    }
                }
                return false;
            },
            5s));
        host.close();
        host.unload();
        host.shutDown();
        // Checked while host is still in scope, so the unloading is the work of shutDown() and not
        // of the destructor.
        EXPECT_FALSE(mappedIntoThisProcess(path)) << path << " is still mapped after dlclose";
    }
}

}  // namespace
}  // namespace korvel::host::testing
