#include "cli/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "cli/simulation.h"

namespace korvel::host {
namespace {

int32_t parseInt(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        throw UsageError(option + " wants an integer, not \"" + text + "\"");
    }
    return static_cast<int32_t>(value);
}

double parseSeconds(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(value >= 0)) {
        throw UsageError(option + " wants seconds (0 or more), not \"" + text + "\"");
    }
    return value;
}

// Splits "--name=value"; the value of "--name value" comes from the next argument.
struct Argument {
    std::string name;
    std::string value;
    bool hasValue = false;
};

Argument splitArgument(const std::string& text) {
    Argument argument;
    const size_t equals = text.find('=');
    argument.name = text.substr(0, equals);
    if (equals != std::string::npos) {
        argument.value = text.substr(equals + 1);
        argument.hasValue = true;
    }
    return argument;
}

}  // namespace

Options parseOptions(int argc, char* argv[], const std::string& defaultPlugin) {
    Options options;
    options.plugin = defaultPlugin;
    for (int i = 1; i < argc; ++i) {
        Argument argument = splitArgument(argv[i]);
        auto value = [&]() -> std::string {
            if (argument.hasValue) {
                return argument.value;
            }
            if (i + 1 >= argc) {
                throw UsageError(argument.name + " wants a value");
            }
            return argv[++i];
        };
        if (argument.name == "--plugin") {
            options.plugin = value();
        } else if (argument.name == "--log-level") {
            options.logLevel = parseInt(argument.name, value());
        } else if (argument.name == "--watchdog-period") {
            options.watchdogPeriod = parseSeconds(argument.name, value());
        } else if (argument.name == "--script") {
            options.script = value();
        } else if (argument.name == "--simulate") {
            options.simulate.push_back(value());
            const std::string problem = checkSimulateOption(options.simulate.back());
            if (!problem.empty()) {
                throw UsageError("--simulate: " + problem);
            }
        } else if (argument.name == "--indent" && !argument.hasValue) {
            options.indent = true;
        } else if (argument.name == "--heartbeats" && !argument.hasValue) {
            options.heartbeats = true;
        } else if ((argument.name == "--help" || argument.name == "-h") && !argument.hasValue) {
            options.help = true;
        } else {
            throw UsageError("unknown option " + std::string(argv[i]));
        }
    }
    return options;
}

std::string usageText(const std::string& program) {
    return "usage: " + program +
           " [options]\n"
           "Loads a Korvel plug-in as the video-recorder server would and takes commands\n"
           "from stdin (or a script); type \"help\" for the commands.\n"
           "  --plugin PATH            plug-in library (default: the built korvel.so)\n"
           "  --log-level N            log threshold answered to the plug-in; -1 takes all\n"
           "                           levels (default -1)\n"
           "  --indent                 print documents indented\n"
           "  --heartbeats             print heartbeats too\n"
           "  --watchdog-period SECS   seconds between watchdog answers, 0 for none\n"
           "                           (default 10)\n"
           "  --script FILE            run the commands in FILE, then unload and leave\n"
           "  --simulate MODEL[:N]     N simulated boards (basic, extended or poe) on the\n"
           "                           simulated bus; repeatable; the plug-in defaults to\n"
           "                           korvel-sim.so\n"
           "  --help                   this text\n";
}

}  // namespace korvel::host
