// The walk-through (docs/walkthrough.md) is what scripts/run prints: its tour, run by
// korvel-host on korvel-sim.so, prints every line the walk-through shows, in its order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// A file that cannot be opened gives an empty string rather than an error. For the walk-through
// this becomes an empty list of lines, which the size check in the test rejects.
std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// The lines of the code blocks of the walk-through section, in order.
std::vector<std::string> walkthroughLines() {
    const std::string doc = readFile(KORVEL_SOURCE_DIR "/docs/walkthrough.md");
    const size_t start = doc.find("\n## The walk-through");
    if (start == std::string::npos) {
        return {};
    }
    // The search starts one past the newline that begins this heading, or it would find the same
    // heading again. "\n## " does not match a "###" heading, so subsections stay in. Without a
    // later heading, end is npos and substr stops at the end of the document.
    const size_t end = doc.find("\n## ", start + 1);
    std::vector<std::string> shown;
    bool inBlock = false;
    for (const std::string& line : lines(doc.substr(start, end - start))) {
        const size_t first = line.find_first_not_of(' ');
        const std::string text = first == std::string::npos ? "" : line.substr(first);
        if (text.rfind("```", 0) == 0) {
            inBlock = !inBlock;
        } else if (inBlock) {
            shown.push_back(text);
        }
    }
    return shown;
}

// "T" and "ms" as time values, "…" as any text.
std::regex pattern(const std::string& shown) {
    // Escaping comes first, so that the digits and ".*" put in below stay operators: "a.b…"
    // becomes "a\.b…", then "a\.b.*".
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    std::string re = std::regex_replace(shown, special, R"(\$&)");
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"Time=\"T\"", "Time=\"[0-9]+\""},
          {"MilliSeconds=\"ms\"", "MilliSeconds=\"[0-9]+\""},
          {"Milliseconds=\"ms\"", "Milliseconds=\"[0-9]+\""},
          {"…", ".*"}}) {
        for (size_t at = re.find(from); at != std::string::npos;
             at = re.find(from, at + to.size())) {
            re.replace(at, from.size(), to);
        }
    }
    return std::regex(re);
}

TEST(ReadmeWalkthroughTest, ScriptsRunPrintsEveryLineTheReadmeShows) {
    // The sed call takes the here-document's body out of scripts/run without its two delimiter
    // lines, and eval expands it with release set four seconds ahead. The temporary stream closes
    // at the end of this statement, so the script is complete before bash reads it.
    korvel::test::TempDir dir;
    // The tour exactly as scripts/run writes it, with its release time filled in.
    std::ofstream(dir.file("make-tour")) << R"(release=$(( $(date +%s) + 4 ))
eval "cat <<TOUR
$(sed -n '/^cat >"\$tour" <<TOUR$/,/^TOUR$/{/TOUR$/d;p}' ")" KORVEL_SOURCE_DIR R"(/scripts/run")
TOUR"
)";
    const std::string command = "cd " + dir.path() + " && bash make-tour >tour && " +
                                KORVEL_HOST_TOOL_PATH
                                " --plugin " KORVEL_SIM_PLUGIN
                                " --simulate extended --simulate poe --log-level 25 "
                                "--no-indent --script tour >out 2>&1";
    const int status = std::system(command.c_str());
    const std::string printed = readFile(dir.file("out"));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << printed;

    std::vector<std::string> out;
    // Strips a leading stamp, so "[ 1.25] text" is compared as "text".
    static const std::regex stamp(R"(^\[ *[0-9.]+\] )");
    for (const std::string& line : lines(printed)) {
        out.push_back(std::regex_replace(line, stamp, ""));
    }
    const std::vector<std::string> shown = walkthroughLines();
    // With no lines shown, the loop below would pass without checking anything.
    ASSERT_GT(shown.size(), 20u);
    size_t next = 0;
    for (const std::string& line : shown) {
        // As a pattern this would use up one printed line; skipped, it also stands for none.
        if (line == "…") {
            continue;
        }
        const std::regex re = pattern(line);
        size_t at = next;
        // Printed lines without a match are passed over: with next at 3 and a match at 5, the
        // search resumes at 6. A line shown twice must therefore be printed twice.
        while (at < out.size() && !std::regex_match(out[at], re)) {
            ++at;
        }
        ASSERT_LT(at, out.size()) << "walk-through line not printed (after output line " << next
                                  << "):\n"
                                  << line << "\n\nprinted:\n"
                                  << printed;
        next = at + 1;
    }
}

}  // namespace
