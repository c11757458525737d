// IniFile on real files in a private temporary directory.
#include "device/ini_file.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/bounded_call.h"
#include "support/file_probe.h"
#include "support/log_capture.h"
#include "support/power_cut_model.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;
using korvel::IniFile;

namespace {

class IniFileTest : public ::testing::Test {
  protected:
    void writeFile(const std::string& text) const { korvel::test::writeFile(path_, text); }
    std::string readFile() const { return korvel::test::readFile(path_).value_or(""); }
    // Names of everything in the directory, to see that no temporary file stays behind.
    // The lock file of the writers stays by design and is left out.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const std::string& name : tmp_.names()) {
            if (name != "usbdio.ini.lock") {
                names.insert(name);
            }
        }
        return names;
    }

    korvel::test::TempDir tmp_{"korvel-ini"};
    fs::path dir_{tmp_.path()};
    std::string path_ = tmp_.file("usbdio.ini");
};

TEST_F(IniFileTest, MissingFileReadsDefaultsCreatesParentAndFirstSetCreatesFile) {
    const std::string nested = (dir_ / "usbdio" / "usbdio.ini").string();
    IniFile file(nested);
    EXPECT_TRUE(fs::is_directory(dir_ / "usbdio"));
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
    EXPECT_EQ(file.getInt("device0", "outputs", -1), -1);

    ASSERT_TRUE(file.set("device0", "serial", "S1"));
    EXPECT_EQ(file.get("device0", "serial", "-1"), "S1");
    EXPECT_EQ(IniFile(nested).get("device0", "serial", "-1"), "S1");
}

TEST_F(IniFileTest, ParentIsCreatedOneLevelOnlyAndSetThenFails) {
    const std::string deep = (dir_ / "a" / "b" / "usbdio.ini").string();
    IniFile file(deep);
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_FALSE(file.set("device0", "serial", "S1"));
    // The tree still mirrors the (absent) file.
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
}

TEST_F(IniFileTest, GetIntReadsLikeAnInputStream) {
    writeFile("[d]\nabc=abc\nnum3x=3x\nneg=-5\nplus=+4\nempty=\nbig=99999999999\nspaced=7 8\n");
    const IniFile file(path_);
    const struct {
        const char* key;
        int expected;
    } cases[] = {
        {"abc", 0},   {"num3x", 3},    {"neg", -5},      {"plus", 4},
        {"empty", 0}, {"missing", 42}, {"big", INT_MAX}, {"spaced", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file.getInt("d", c.key, 42), c.expected) << c.key;
    }
}

TEST_F(IniFileTest, BlanksAroundKeysAndValuesAreRemoved) {
    writeFile("[ device0 ]\n   serial   =   AB C   \n\ttype\t=\tX\t\n");
    const IniFile file(path_);
    EXPECT_EQ(file.get("device0", "serial", "-1"), "AB C");
    EXPECT_EQ(file.get("device0", "type", ""), "X");
    EXPECT_TRUE(file.has("device0", "type"));
    EXPECT_FALSE(file.has("device0", "name"));
}

TEST_F(IniFileTest, NewKeysGoToTheEndOfTheirSectionAndNewSectionsToTheEnd) {
    writeFile("top=1\n[device0]\nserial=A\n[device1]\nserial=B\n");
    IniFile file(path_);
    ASSERT_TRUE(file.set("device0", "type", "T"));
    ASSERT_TRUE(file.set("device3", "serial", "C"));
    ASSERT_TRUE(file.set("device1", "serial", "B2"));
    EXPECT_EQ(readFile(),
              "top=1\n[device0]\nserial=A\ntype=T\n[device1]\nserial=B2\n[device3]\nserial=C\n");
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
}

// Texts that the parser takes as plain data read back as written.
TEST_F(IniFileTest, ValuesWithInnerBlanksAndIniPunctuationReadBack) {
    const std::string values[] = {
        "", "a b", "x=y=z", ";not a comment", "#nor this", "[device9]", "a]b", "\xc3\xa9t\xc3\xa9",
    };
    IniFile file(path_);
    for (const std::string& value : values) {
        ASSERT_TRUE(file.set("device0", "serial", value)) << value;
        EXPECT_EQ(IniFile(path_).get("device0", "serial", "-1"), value);
    }
}

// Everything that would not read back as itself is refused, and the file stays as it was.
TEST_F(IniFileTest, TextsThatWouldNotReadBackAreRefused) {
    const std::string original = "[device0]\nserial=A\n";
    const struct {
        std::string section, key, value;
    } cases[] = {
        // An injected line break would add a section (duplicates make the file unreadable).
        {"device0", "serial", "X\n[device0]\nserial=Y"},
        {"device0", "serial", "X\r"},
        {"device0", "serial", "a\tb"},
        {"device0", "serial", std::string("a\0b", 3)},
        {"device0", "serial", "a\x7f"},
        {"device0", "", "v"},
        {"device0", " k", "v"},
        {"device0", "k ", "v"},
        {"device0", "a=b", "v"},
        {"device0", "[k", "v"},
        {"device0", "k]", "v"},
        {"device0", "a[b", "v"},
        {"device0", ";k", "v"},
        {"device0", "#k", "v"},
        {"device0", "a.b", "v"},
        {"device0", "a\nb", "v"},
        {"", "k", "v"},
        {" s", "k", "v"},
        {"s ", "k", "v"},
        {"a]b", "k", "v"},
        {"[a", "k", "v"},
        {"a=b", "k", "v"},
        {"a.b", "k", "v"},
        {"a\nb", "k", "v"},
    };
    for (const auto& c : cases) {
        writeFile(original);
        IniFile file(path_);
        EXPECT_FALSE(file.set(c.section, c.key, c.value))
            << "[" << c.section << "] " << c.key << "=" << c.value;
        EXPECT_EQ(readFile(), original);
        EXPECT_EQ(file.get("device0", "serial", "-1"), "A");
    }
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
}

// A file that exists but does not parse is left for its owner to mend: reads give
// defaults and no set may replace it with a file holding only the new key.
TEST_F(IniFileTest, MalformedOrUnreadableFileIsNeverOverwritten) {
    const std::string malformed[] = {
        "[device0]\nserial=A\nserial=B\n",           // duplicate key
        "[device0]\nserial=A\n[device0]\ntype=T\n",  // duplicate section
        "[device0]\nserial=A\n[device1\n",           // cut short
        "[device0]\nserial=A\njust some words\n",    // no '='
        "[device0]\n=A\n",                           // no key
    };
    for (const std::string& text : malformed) {
        writeFile(text);
        IniFile file(path_);
        EXPECT_EQ(file.get("device0", "serial", "-1"), "-1") << text;
        EXPECT_FALSE(file.set("device1", "serial", "S")) << text;
        EXPECT_EQ(readFile(), text);
    }
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});

    fs::remove(path_);
    fs::create_directory(path_);  // exists, cannot be read as a file
    IniFile directory(path_);
    EXPECT_FALSE(directory.set("device0", "serial", "S"));
    EXPECT_TRUE(fs::is_directory(path_));
}

// A tree the INI writer cannot express (a top-level key and a section of one name) is
// refused before anything is written.
TEST_F(IniFileTest, TreeThatCannotBeWrittenIsRefused) {
    const std::string original = "device0=loose\n[device1]\nserial=B\n";
    writeFile(original);
    IniFile file(path_);
    EXPECT_FALSE(file.set("device0", "serial", "A"));
    EXPECT_EQ(readFile(), original);
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
    EXPECT_TRUE(file.set("device1", "type", "T"));
    EXPECT_EQ(readFile(), "device0=loose\n[device1]\nserial=B\ntype=T\n");
}

TEST_F(IniFileTest, RewriteKeepsPermissionBits) {
    writeFile("[device0]\nserial=A\n");
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    IniFile file(path_);
    ASSERT_TRUE(file.set("device0", "type", "T"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A link at the name may point at any file, and the set-user-ID, set-group-ID and sticky
// bits have no place on a rewritten INI file: only a regular file's 0777 bits are kept.
TEST_F(IniFileTest, RewriteTakesNeitherSetIdBitsNorTheModeOfALinksTarget) {
    writeFile("[device0]\nserial=A\n");
    ASSERT_EQ(chmod(path_.c_str(), 06755), 0);
    ASSERT_TRUE(IniFile(path_).set("device0", "type", "T"));
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    const std::string target = tmp_.file("target");
    korvel::test::writeFile(target, "[device0]\nserial=A\n");
    ASSERT_EQ(chmod(target.c_str(), 04711), 0);
    fs::remove(path_);
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    const mode_t mask = umask(022);
    IniFile linked(path_);
    EXPECT_EQ(linked.get("device0", "serial", "-1"), "A") << "a link to a file is read";
    EXPECT_TRUE(linked.set("device0", "type", "T"));
    umask(mask);
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u) << "the mode of a new file";
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04711u);
    EXPECT_EQ(korvel::test::readFile(target), "[device0]\nserial=A\n");
}

// What stands at the name may be no file (a FIFO's open would wait for a writer for
// good, and so would Open and korvel-boards) or a file far too large: it is not read,
// used like a file that does not parse (never overwritten), and the line says what it is.
TEST_F(IniFileTest, OnlyARegularFileOfBoundedSizeIsRead) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string cause;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "is a FIFO, not a file"},
        {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); },
         "is a directory, not a file"},
        {"too large",
         [](const std::string& p) {
             korvel::test::writeFile(p, "[device0]\nserial=A\n");
             ASSERT_EQ(truncate(p.c_str(), 16 * 1024 * 1024 + 1), 0);
         },
         "has 16777217 bytes, more than the 16777216 read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = tmp_.file(std::string(c.name) + ".ini");
        c.make(path);
        const std::optional<std::string> outcome = korvel::test::runInChild([&path] {
            korvel::test::LogCapture log;
            IniFile file(path);
            std::string text = file.unreadable() ? "unreadable" : "read";
            text += file.set("device0", "type", "T") ? ", written" : ", not written";
            for (const auto& [level, line] : log.lines()) {
                text += "|" + std::to_string(level) + " " + line;
            }
            return text;
        });
        ASSERT_TRUE(outcome.has_value()) << "the load blocked";
        EXPECT_EQ(*outcome, "unreadable, not written|75 Board INI file " + path +
                                " cannot be used (" + path + " " + c.cause +
                                "): it is left unchanged, and board numbers hold for this run "
                                "only");
    }
}

TEST_F(IniFileTest, LoadReplacesPreviousContents) {
    writeFile("[device0]\nserial=A\n");
    IniFile file(path_);
    const std::string other = (dir_ / "other.ini").string();
    file.load(other);
    EXPECT_EQ(file.path(), other);
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
    ASSERT_TRUE(file.set("device5", "serial", "E"));
    EXPECT_EQ(readFile(), "[device0]\nserial=A\n");
}

}  // namespace

namespace {

using korvel::test::Call;
using korvel::test::Files;
using korvel::test::LogCapture;
using korvel::test::Op;
using korvel::test::PowerCutModel;
using korvel::test::Probe;
using korvel::test::ProbeScope;

// A board text with blanks at its ends (a type "DIOX ") is stored as the parser reads it
// back; only control characters are refused.
TEST_F(IniFileTest, BlanksAtEitherEndOfAValueAreTrimmedNotRefused) {
    IniFile file(path_);
    ASSERT_TRUE(file.set("device0", "type", "DIOX "));
    ASSERT_TRUE(file.set("device0", "serial", "  lead"));
    EXPECT_EQ(readFile(), "[device0]\ntype=DIOX\nserial=lead\n");
    EXPECT_EQ(file.get("device0", "type", ""), "DIOX");
    EXPECT_EQ(IniFile(path_).get("device0", "serial", ""), "lead");
}

// Keys of one section set together: all go in, or none when one would not read back.
TEST_F(IniFileTest, KeysSetTogetherAreAllStoredOrNone) {
    IniFile file(path_);
    ASSERT_TRUE(file.set("device0", {{"serial", "A"}, {"type", " T "}}));
    EXPECT_EQ(readFile(), "[device0]\nserial=A\ntype=T\n");
    EXPECT_FALSE(file.set("device0", {{"name", "Gate"}, {"type", "X\nY"}}));
    EXPECT_FALSE(file.set("device0", {{"name", "Gate"}, {"bad=key", "1"}}));
    EXPECT_EQ(readFile(), "[device0]\nserial=A\ntype=T\n");
    EXPECT_EQ(file.get("device0", "name", "none"), "none");
}

// Two writers that loaded the file before either wrote: neither loses the other's key.
TEST_F(IniFileTest, SetKeepsWhatAnotherWriterStoredSinceTheLoad) {
    writeFile("[device0]\nserial=A\n");
    IniFile enumeration(path_);
    IniFile settings(path_);
    ASSERT_TRUE(settings.set("device1", "name", "Gate"));
    ASSERT_TRUE(enumeration.set("device0", "type", "T"));
    EXPECT_EQ(readFile(), "[device0]\nserial=A\ntype=T\n[device1]\nname=Gate\n");
    EXPECT_EQ(enumeration.get("device1", "name", ""), "Gate");
}

// Processes serialise on the lock file: every key of two concurrent writers is kept.
TEST_F(IniFileTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kKeys = 40;
    writeFile("");
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            IniFile file(path_);  // loaded once, as enumeration does
            bool ok = true;
            for (int k = 0; k < kKeys; ++k) {
                ok = file.set("device" + std::to_string(c), "k" + std::to_string(k), "v") && ok;
            }
            _exit(ok ? 0 : 1);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const IniFile file(path_);
    int kept = 0;
    for (int c = 0; c < 2; ++c) {
        for (int k = 0; k < kKeys; ++k) {
            kept += file.has("device" + std::to_string(c), "k" + std::to_string(k)) ? 1 : 0;
        }
    }
    EXPECT_EQ(kept, 2 * kKeys);
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
}

TEST_F(IniFileTest, MalformedFileIsLoggedOncePerRunWithTheParserMessageAndLine) {
    writeFile("[device0]\nserial=A\nserial=B\n");
    LogCapture log;
    for (int i = 0; i < 3; ++i) {
        IniFile file(path_);
        EXPECT_TRUE(file.unreadable());
        EXPECT_FALSE(file.set("device1", "serial", "S"));
    }
    const auto lines = log.matching({path_, "line 3", "uplicate"});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, 75);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(readFile(), "[device0]\nserial=A\nserial=B\n");
}

// The file's data reaches the disk before the rename puts it in the old file's place, and
// the directory after it.
TEST_F(IniFileTest, SetSyncsTheNewFileBeforeTheRenameAndTheDirectoryAfterIt) {
    writeFile("[device0]\nserial=A\n");
    IniFile file(path_);
    Probe probe;
    {
        ProbeScope scope(probe);
        ASSERT_TRUE(file.set("device0", "type", "T"));
    }
    std::vector<std::string> trace;
    std::string temporary;
    for (const Call& call : probe.calls) {
        static const char* const names[] = {"open",   "write",  "flush",   "sync",    "close",
                                            "unlink", "rename", "syncdir", "copymode"};
        trace.push_back(names[static_cast<int>(call.op)]);
        if (call.op == Op::Open) {
            temporary = call.path;
        }
    }
    EXPECT_EQ(trace, (std::vector<std::string>{"open", "write", "flush", "sync", "close",
                                               "copymode", "rename", "syncdir"}));
    EXPECT_EQ(fs::path(temporary).parent_path(), dir_);
    EXPECT_EQ(probe.calls[1].data, "[device0]\nserial=A\ntype=T\n");
    EXPECT_EQ(probe.calls[6].path, temporary);
    EXPECT_EQ(probe.calls[6].to, path_);
    EXPECT_EQ(probe.calls[7].path, dir_.string());
}

TEST_F(IniFileTest, FailedStepLeavesTheOldFileAndNoTemporary) {
    for (std::size_t step : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
        SCOPED_TRACE(step);
        writeFile("[device0]\nserial=A\n");
        IniFile file(path_);
        Probe probe;
        probe.inject = korvel::test::failCall(step, EIO);
        {
            ProbeScope scope(probe);
            EXPECT_FALSE(file.set("device0", "type", "T"));
        }
        EXPECT_EQ(readFile(), "[device0]\nserial=A\n");
        EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
        EXPECT_EQ(file.get("device0", "type", "-"), "-");
    }
}

struct CutOutcome {
    int lost = 0;        // cuts after which the file holds neither its old nor its new text
    int rolledBack = 0;  // cuts after a completed set that do not give the new text
};

// Every power cut during one set, on the file system model of the XML save's tests.
CutOutcome powerCuts(const korvel::test::TempDir& dir, const std::optional<std::string>& old,
                     bool honourFileSync, bool honourDirectorySync) {
    const std::string path = dir.file("usbdio.ini");
    dir.clear();
    Files onDisk;
    if (old) {
        korvel::test::writeFile(path, *old);
        onDisk["usbdio.ini"] = *old;
    }
    Probe probe;
    std::string written;
    {
        IniFile file(path);
        ProbeScope scope(probe);
        EXPECT_TRUE(file.set("device1", "serial", "NEW"));
    }
    written = korvel::test::readFile(path).value_or("");
    PowerCutModel model(onDisk, honourFileSync, honourDirectorySync);
    CutOutcome outcome;
    for (std::size_t cut = 0; cut <= probe.calls.size(); ++cut) {
        if (cut > 0) {
            model.apply(probe.calls[cut - 1]);
        }
        for (const Files& files : model.afterPowerCut()) {
            const auto found = files.find("usbdio.ini");
            // An empty file reads as no file at all.
            const std::optional<std::string> left = found == files.end() || found->second.empty()
                                                        ? std::nullopt
                                                        : std::optional<std::string>(found->second);
            outcome.lost += left != old && left != written;
            outcome.rolledBack += cut == probe.calls.size() && left != written;
        }
    }
    return outcome;
}

TEST_F(IniFileTest, EveryPowerCutLeavesTheOldOrTheNewFileAndACompletedSetStays) {
    const std::optional<std::string> olds[] = {std::nullopt, "[device0]\nserial=A\n"};
    for (const auto& old : olds) {
        SCOPED_TRACE(old.value_or("no file"));
        const CutOutcome outcome = powerCuts(tmp_, old, true, true);
        EXPECT_EQ(outcome.lost, 0);
        EXPECT_EQ(outcome.rolledBack, 0);
        // The model finds what each sync prevents.
        EXPECT_EQ(powerCuts(tmp_, old, false, true).lost > 0, old.has_value());
        EXPECT_GT(powerCuts(tmp_, old, true, false).rolledBack, 0);
    }
}

}  // namespace
