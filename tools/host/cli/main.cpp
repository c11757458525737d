// korvel-host: stands in for the video-recorder server. Loads a plug-in, drives its
// lifecycle with the server's threads, prints what it sends, and takes commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <tinyxml2.h>

#include "cli/command_loop.h"
#include "cli/command_table.h"
#include "cli/interruption.h"
#include "cli/line_reader.h"
#include "cli/options.h"
#include "cli/printer.h"
#include "cli/simulation.h"
#include "cli/stand_in.h"
#include "service_recorder.h"

using namespace korvel::host;

namespace {

constexpr const char* kProgram = "korvel-host";
constexpr const char* kPrompt = "korvel> ";

// Enough for `wait` in a script; a long interactive run stays small.
constexpr size_t kRecordsKept = 10000;

// The serial of board `number` in the last configuration document the plug-in sent.
std::string serialOfBoard(const HostServiceRecorder& recorder, int number) {
    const auto documents = recorder.documents();
    for (auto d = documents.rbegin(); d != documents.rend(); ++d) {
        if (d->service != 256 || d->data.find("<Devices") == std::string::npos) {
            continue;
        }
        tinyxml2::XMLDocument document;
        if (document.Parse(d->data.c_str(), d->data.size()) != tinyxml2::XML_SUCCESS) {
            continue;
        }
        const tinyxml2::XMLElement* root = document.FirstChildElement();
        const tinyxml2::XMLElement* devices = root ? root->FirstChildElement("Devices") : nullptr;
        if (devices == nullptr) {
            continue;
        }
        for (const auto* device = devices->FirstChildElement("Device"); device;
             device = device->NextSiblingElement("Device")) {
            const char* serial = device->Attribute("Serial");
            if (device->IntAttribute("Number", -1) == number && serial != nullptr) {
                return serial;
            }
        }
        return std::string();
    }
    return std::string();
}

int run(const Options& options, int commandFd, bool script) {
    HostServiceRecorder recorder;
    // First, before any thread: the signals are blocked in all of them.
    Interruption interruption([&recorder] { recorder.cancelWaits(); });
    recorder.setLogThreshold(options.logLevel);
    recorder.setRetention(kRecordsKept);
    const bool indent = options.indent < 0 ? ::isatty(STDOUT_FILENO) != 0 : options.indent != 0;
    RequestPrinter printer(std::cout, std::cerr, indent, options.heartbeats);
    recorder.setListener([&printer](const HostRequestRecord& request) { printer.print(request); });
    if (!options.simulate.empty()) {
        setBoardSerialLookup([&recorder](int number) { return serialOfBoard(recorder, number); });
        attachSimulatedBoards(options.simulate,
                              [&printer](const std::string& text) { printer.note(text); });
    }
    HostStandIn standIn(options, recorder, printer);
    standIn.start();
    LineReader commands(commandFd, interruption.wakeFd(), script ? nullptr : kPrompt, &printer);
    if (commands.editing()) {
        printer.setEditor([&commands] { commands.requestRedraw(); });
    }
    if (!script) {
        printer.note("ready; type help for the commands");
    }
    const int status = runCommandLoop(commands, script, standIn, recorder, printer, interruption);
    // Simulated boards may still note something: not to a reader that is gone.
    printer.setEditor(nullptr);
    return status;
}

// The plug-in of the build tree this program was built in, while it is there; else the
// installed one.
std::string builtOrInstalled(const char* built, const char* installed) {
    return ::access(built, R_OK) == 0 ? built : installed;
}

// A usage error: one line, and where to find the rest.
int usageError(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\n"
              << "Try '" << kProgram << " --help' for more information.\n";
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        return usageError(e.what());
    }
    const std::string plugin = builtOrInstalled(KORVEL_PLUGIN_PATH, KORVEL_INSTALLED_PLUGIN);
    const std::string simPlugin =
        builtOrInstalled(KORVEL_SIM_PLUGIN_PATH, KORVEL_INSTALLED_SIM_PLUGIN);
    if (options.help) {
        std::cout << usageText(kProgram, plugin, simPlugin) << commandHelp();
        return 0;
    }
    // A --plugin given is loaded as given, with --simulate too.
    if (options.plugin.empty()) {
        options.plugin = options.simulate.empty() ? plugin : simPlugin;
    }
    if (options.version) {
        std::cout << kProgram << " " << KORVEL_VERSION << "\n";
        return 0;
    }
    int commandFd = STDIN_FILENO;
    if (!options.script.empty()) {
        commandFd = ::open(options.script.c_str(), O_RDONLY | O_CLOEXEC);
        if (commandFd < 0) {
            std::cerr << kProgram << ": cannot read " << options.script << ": "
                      << std::strerror(errno) << "\n";
            return 2;
        }
        // A directory opens, then reads as nothing: a script that would run nothing.
        struct stat st {};
        if (::fstat(commandFd, &st) == 0 && S_ISDIR(st.st_mode)) {
            ::close(commandFd);
            return usageError("--script " + options.script +
                              " is a directory, not a file of commands");
        }
    }
    int status = 1;
    try {
        status = run(options, commandFd, !options.script.empty());
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
    }
    if (commandFd != STDIN_FILENO) {
        ::close(commandFd);
    }
    return status;
}
