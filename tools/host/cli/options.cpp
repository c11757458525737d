/*
 * Turns argv into an Options value, or throws UsageError with one line to show. parseOptions
 * drives getopt_long over kLongOptions; an accepted option goes to take, which converts and stores
 * its value, and a refused one goes to refusal, which words the error. Both look names up in the
 * same table through optionName. getopt keeps its position and results in process-wide variables
 * (optind, optopt, optarg), so two threads must not parse at the same time.
 */
#include "cli/options.h"

#include <getopt.h>

#include "cli/number.h"
#include "cli/simulation.h"

namespace korvel::host {
namespace {

// Long-only options get values past any character, so getopt's optopt tells them apart.
enum OptionId : int {
    kPlugin = 256,
    kLogLevel,
    kIndent,
    kNoIndent,
    kHeartbeats,
    kWatchdogPeriod,
    kScript,
    kSimulate,
    kVersion,
    kHelp = 'h',
};

// The last column is the id that getopt_long returns and take switches on. A new entry needs a
// case there too, since take does nothing for an id without one. The row of nulls ends the table
// for getopt and for the loop in optionName.
const option kLongOptions[] = {
    {"plugin", required_argument, nullptr, kPlugin},
    {"log-level", required_argument, nullptr, kLogLevel},
    {"indent", no_argument, nullptr, kIndent},
    {"no-indent", no_argument, nullptr, kNoIndent},
    {"heartbeats", no_argument, nullptr, kHeartbeats},
    {"watchdog-period", required_argument, nullptr, kWatchdogPeriod},
    {"script", required_argument, nullptr, kScript},
    {"simulate", required_argument, nullptr, kSimulate},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// The option's name as typed, for messages: "--log-level" or "-h".
std::string optionName(int id) {
    for (const option* o = kLongOptions; o->name != nullptr; ++o) {
        if (o->val == id) {
            return std::string("--") + o->name;
        }
    }
    return std::string("-") + static_cast<char>(id);
}

// What getopt_long refused: `code` is '?' (unknown, or a value where none is taken) or ':'
// (value missing).
UsageError refusal(int code, int argc, char* argv[]) {
    // This test has to come first: a bare --plugin also leaves optopt at 256, and the next test
    // would then report that it takes no value.
    if (code == ':') {
        return UsageError(optionName(optopt) + " wants a value");
    }
    if (optopt >= kPlugin) {
        return UsageError(optionName(optopt) + " takes no value");
    }
    if (optopt != 0) {
        return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
    }
    // For an unknown long option optopt is 0 and getopt has already stepped past the word, so it
    // is found one place before optind.
    const int index = optind - 1;
    return UsageError(std::string("unknown option ") +
                      (index > 0 && index < argc ? argv[index] : "?"));
}

// Single-valued options overwrite, so the last one wins: --indent followed by --no-indent leaves
// 0. Only simulate collects, one entry per use, in the order given.
void take(int id, const std::string& value, Options& options) {
    try {
        switch (id) {
            case kPlugin:
                options.plugin = value;
                break;
            case kLogLevel:
                options.logLevel = parseNumber<int32_t>(value, "an integer");
                break;
            case kWatchdogPeriod:
                options.watchdogPeriod =
                    parseNumber<double>(value, "seconds (0 to 1000000)", 0.0, 1e6);
                break;
            case kScript:
                options.script = value;
                break;
            case kSimulate: {
                // attachSimulatedBoards parses this text again with the same function, so what
                // passes here parses there too.
                const std::string problem = checkSimulateOption(value);
                if (!problem.empty()) {
                    throw UsageError("--simulate: " + problem);
                }
                options.simulate.push_back(value);
                break;
            }
            case kIndent:
                options.indent = 1;
                break;
            case kNoIndent:
                options.indent = 0;
                break;
            case kHeartbeats:
                options.heartbeats = true;
                break;
            case kVersion:
                options.version = true;
                break;
            case kHelp:
                options.help = true;
                break;
        }
    } catch (const NumberError& e) {
        // Puts the full option name before the number's message, as in: --log-level: an integer
        // wanted, not "x". The UsageError from --simulate is no NumberError and leaves without a
        // second prefix.
        throw UsageError(optionName(id) + ": " + e.what());
    }
}

}  // namespace

Options parseOptions(int argc, char* argv[]) {
    Options options;
    opterr = 0;  // its messages are ours, one line each
    optind = 0;  // a full restart of getopt's scan
    for (;;) {
        // The leading colon makes getopt return ':' rather than '?' for a missing value, which
        // refusal depends on. Long names may be shortened while they stay unambiguous.
        const int id = getopt_long(argc, argv, ":h", kLongOptions, nullptr);
        if (id == -1) {
            break;
        }
        if (id == '?' || id == ':') {
            throw refusal(id, argc, argv);
        }
        // optarg is null for options without a value, and a std::string must not be built from
        // null.
        take(id, optarg != nullptr ? optarg : "", options);
    }
    if (optind < argc) {
        throw UsageError(std::string("unexpected argument ") + argv[optind]);
    }
    return options;
}

// The defaults and ranges in this text are written by hand; keep them in step with Options and
// take. Only the program and plug-in names are filled in.
std::string usageText(const std::string& program, const std::string& plugin,
                      const std::string& simPlugin) {
    return "usage: " + program +
           " [options]\n"
           "Loads a Korvel plug-in as the video-recorder server would and takes commands\n"
           "from stdin (or a script); type \"help\" for the commands. Ctrl-C or the end of\n"
           "the commands closes and unloads the plug-in.\n"
           "  --plugin PATH            plug-in library, loaded as given (default:\n"
           "                           " +
           plugin + ";\n                           with --simulate " + simPlugin +
           ")\n"
           "  --log-level N            log threshold answered to the plug-in; -1 takes all\n"
           "                           levels (default -1)\n"
           "  --indent, --no-indent    print documents indented or on one line (default:\n"
           "                           indented when the output is a terminal)\n"
           "  --heartbeats             print heartbeats too\n"
           "  --watchdog-period SECS   seconds between watchdog answers, 0 for none\n"
           "                           (default 10)\n"
           "  --script FILE            run the commands in FILE, then unload and leave\n"
           "  --simulate MODEL[:N]     N simulated boards (basic, extended or poe) on the\n"
           "                           simulated bus; repeatable; only a plug-in built on\n"
           "                           that bus (korvel-sim.so) sees them\n"
           "  --version                the version of this tool\n"
           "  -h, --help               this text\n";
}

}  // namespace korvel::host
