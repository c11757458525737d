// Command-line options of korvel-host.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::host {

struct Options {
    std::string plugin;                 // the plug-in library to load; empty: the default
    int32_t logLevel = -1;              // threshold answered to log level queries; -1: all
    int indent = -1;                    // print documents indented: 1 yes, 0 no, -1 on a terminal
    bool heartbeats = false;            // print heartbeats too
    double watchdogPeriod = 10;         // seconds between watchdog answers; 0: none
    std::string script;                 // commands from this file instead of stdin
    std::vector<std::string> simulate;  // --simulate MODEL[:COUNT], one per option
    bool help = false;
    bool version = false;
};

// One line saying what is wrong with the command line.
struct UsageError final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError for an unknown option, a missing or bad value, or an argument that
// is no option.
Options parseOptions(int argc, char* argv[]);

// The options, for --help, with the plug-ins loaded when no --plugin is given.
std::string usageText(const std::string& program, const std::string& plugin,
                      const std::string& simPlugin);

}  // namespace korvel::host
