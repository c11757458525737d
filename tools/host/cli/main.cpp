// korvel-host: stands in for the video-recorder server. Loads a plug-in, drives its
// lifecycle with the server's threads, prints what it sends, and takes commands.
#include <fstream>
#include <iostream>

#include "cli/command_loop.h"
#include "cli/options.h"
#include "cli/printer.h"
#include "cli/simulation.h"
#include "cli/stand_in.h"
#include "service_recorder.h"

using namespace korvel::host;

namespace {

// Enough for `wait` in a script; a long interactive run stays small.
constexpr size_t kRecordsKept = 10000;

int run(const Options& options, std::istream& commands, bool script) {
    HostServiceRecorder recorder;
    recorder.setLogThreshold(options.logLevel);
    recorder.setRetention(kRecordsKept);
    RequestPrinter printer(std::cout, options.indent, options.heartbeats);
    recorder.setListener([&printer](const HostRequestRecord& request) { printer.print(request); });
    if (!options.simulate.empty()) {
        attachSimulatedBoards(options.simulate,
                              [&printer](const std::string& text) { printer.note(text); });
    }
    HostStandIn standIn(options, recorder, printer);
    standIn.start();
    if (!script) {
        printer.note("ready; type help for the commands");
    }
    return runCommandLoop(commands, script, standIn, recorder, printer);
}

}  // namespace

int main(int argc, char* argv[]) {
    Options options;
    try {
        options = parseOptions(argc, argv, KORVEL_PLUGIN_PATH);
        if (!options.simulate.empty() && options.plugin == KORVEL_PLUGIN_PATH) {
            options.plugin = KORVEL_SIM_PLUGIN_PATH;
        }
    } catch (const UsageError& e) {
        std::cerr << "korvel-host: " << e.what() << "\n" << usageText(argv[0]);
        return 2;
    }
    if (options.help) {
        std::cout << usageText(argv[0]) << commandHelp();
        return 0;
    }
    std::ifstream script;
    if (!options.script.empty()) {
        script.open(options.script);
        if (!script) {
            std::cerr << "korvel-host: cannot read " << options.script << "\n";
            return 2;
        }
    }
    try {
        return options.script.empty() ? run(options, std::cin, false) : run(options, script, true);
    } catch (const std::exception& e) {
        std::cerr << "korvel-host: " << e.what() << "\n";
        return 1;
    }
}
