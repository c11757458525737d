// Interrupted saves: every file operation of a save fails, or the process is killed just
// before or just after it, from several starting states. Whatever happens, the next load
// gives the old or the new document whole, and the next save leaves only the document.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <random>

#include "xml_fixture.h"
#include "xmlsave/safe_save.h"

namespace korvel {
namespace {

using test::Call;
using test::Op;
using test::Probe;
using test::ProbeScope;
using test::readFile;
using test::sampleDocument;
using test::sampleText;
using test::TempDir;
using test::writeFile;

constexpr int kDevices = 60;  // about 5 KiB: a cut-off write reaches the file in pieces

struct Scenario {
    const char* name;
    std::optional<int> document;  // version on disk before the save
    std::optional<int> backup;    // a stale backup of an older version
    bool stalePending;            // the remains of an interrupted write
};

const Scenario kScenarios[] = {
    {"first save", std::nullopt, std::nullopt, false},
    {"replace", 1, std::nullopt, false},
    {"replace with leftovers", 1, 0, true},
};

class CrashTest : public ::testing::Test {
  protected:
    std::string doc() const { return dir.file("korvel.xml"); }
    std::string pending() const { return doc() + ".pending"; }

    void prepare(const Scenario& s) const {
        dir.clear();
        if (s.document) {
            writeFile(doc(), sampleText(*s.document, kDevices));
        }
        if (s.backup) {
            writeFile(doc() + ".bak", sampleText(*s.backup, kDevices));
        }
        if (s.stalePending) {
            writeFile(pending(), sampleText(7, kDevices).substr(0, 1000));
        }
    }

    static std::optional<std::string> oldText(const Scenario& s) {
        if (!s.document) {
            return std::nullopt;
        }
        return sampleText(*s.document, kDevices);
    }

    // The calls of an undisturbed save from this state, and the index of the rename that
    // puts the new version in place.
    std::vector<Call> traceSave(const Scenario& s, std::size_t& commit) const {
        prepare(s);
        Probe probe;
        {
            ProbeScope scope(probe);
            TiXmlDocument document = sampleDocument(2, kDevices);
            EXPECT_TRUE(saveFileSafely(document, doc()));
        }
        for (commit = 0; commit < probe.calls.size(); ++commit) {
            const Call& c = probe.calls[commit];
            if (c.op == Op::Rename && c.path == pending()) {
                break;
            }
        }
        return probe.calls;
    }

    // The next load yields exactly `expected` (nullopt: nothing loads and no document
    // appears), and the next save then leaves the document alone.
    void expectIntactAfter(const std::optional<std::string>& expected) const {
        EXPECT_EQ(test::loadedText(doc()), expected);
        if (!expected) {
            EXPECT_FALSE(std::filesystem::exists(doc()));
        }
        TiXmlDocument next = sampleDocument(3, kDevices);
        EXPECT_TRUE(saveFileSafely(next, doc()));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"korvel.xml"});
        EXPECT_EQ(readFile(doc()), sampleText(3, kDevices));
    }

    TempDir dir;
};

enum class Kill { Before, After };

// Runs `work` in a child process that is killed at call `index`, after failing call
// `failIndex` with EIO. True when it was killed.
bool killedAt(std::size_t index, Kill when, std::size_t writeLimit,
              const std::function<void()>& work, std::size_t failIndex = SIZE_MAX) {
    const pid_t child = fork();
    if (child == 0) {
        Probe probe;
        probe.writeLimit = writeLimit;
        probe.inject = [=](const Call&, std::size_t i) {
            if (i == index && when == Kill::Before) {
                raise(SIGKILL);
            }
            return i == failIndex ? EIO : 0;
        };
        probe.after = [=](const Call& call, std::size_t i) {
            if (i == index && when == Kill::After) {
                if (call.op == Op::Write) {
                    std::fflush(nullptr);  // what the write handed on reaches the file
                }
                raise(SIGKILL);
            }
        };
        ProbeScope scope(probe);
        work();
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST_F(CrashTest, FailureAtAnyStepKeepsTheOldOrInstallsTheNewDocument) {
    for (const Scenario& s : kScenarios) {
        std::size_t commit = 0;
        const std::size_t calls = traceSave(s, commit).size();
        for (std::size_t index = 0; index < calls; ++index) {
            SCOPED_TRACE(std::string(s.name) + ", call " + std::to_string(index) + " fails");
            prepare(s);
            Probe probe;
            probe.inject = test::failCall(index, EIO);
            bool saved;
            {
                ProbeScope scope(probe);
                TiXmlDocument document = sampleDocument(2, kDevices);
                saved = saveFileSafely(document, doc());
            }
            EXPECT_FALSE(std::filesystem::exists(pending()));
            EXPECT_EQ(saved, index > commit);
            expectIntactAfter(saved ? sampleText(2, kDevices) : oldText(s));
        }
    }
}

TEST_F(CrashTest, KillAtAnyStepKeepsTheOldOrInstallsTheNewDocument) {
    for (const Scenario& s : kScenarios) {
        std::size_t commit = 0;
        const std::size_t calls = traceSave(s, commit).size();
        for (std::size_t index = 0; index < calls; ++index) {
            for (const Kill when : {Kill::Before, Kill::After}) {
                SCOPED_TRACE(std::string(s.name) + ", killed " +
                             (when == Kill::Before ? "before" : "after") + " call " +
                             std::to_string(index));
                prepare(s);
                ASSERT_TRUE(killedAt(index, when, SIZE_MAX, [this] {
                    TiXmlDocument document = sampleDocument(2, kDevices);
                    saveFileSafely(document, doc());
                }));
                const bool committed = index > commit || (index == commit && when == Kill::After);
                expectIntactAfter(committed ? sampleText(2, kDevices) : oldText(s));
            }
        }
    }
}

// Random kill points, with cut-off writes and, in some rounds, an earlier failing call
// whose clean-up path is then interrupted.
TEST_F(CrashTest, KillAtRandomPointsIncludingMidWriteAndCleanUp) {
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const std::size_t length = sampleText(2, kDevices).size();
    std::vector<std::size_t> calls;
    std::vector<std::size_t> commits;
    for (const Scenario& s : kScenarios) {
        commits.emplace_back();
        calls.push_back(traceSave(s, commits.back()).size());
    }
    for (int round = 0; round < 60; ++round) {
        const std::size_t which = random() % std::size(kScenarios);
        const Scenario& s = kScenarios[which];
        const std::size_t commit = commits[which];
        const std::size_t index = random() % (calls[which] + 2);
        const Kill when = random() % 2 ? Kill::After : Kill::Before;
        const std::size_t writeLimit = random() % 2 ? length : random() % (length + 1);
        const std::size_t failIndex = random() % 3 ? SIZE_MAX : random() % calls[which];
        SCOPED_TRACE(std::string(s.name) + ", call " + std::to_string(index) + ", write limit " +
                     std::to_string(writeLimit) + ", failing " + std::to_string(failIndex));
        prepare(s);
        const bool killed = killedAt(
            index, when, writeLimit,
            [this] {
                TiXmlDocument document = sampleDocument(2, kDevices);
                saveFileSafely(document, doc());
            },
            failIndex);
        // A cut-off write is reported as short, and a failure up to the rename that
        // installs the new version fails the save: neither gets past it.
        const bool canCommit =
            writeLimit == length && (failIndex == SIZE_MAX || failIndex > commit);
        const bool killedBeforeCommit =
            killed && (index < commit || (index == commit && when == Kill::Before));
        if (canCommit && failIndex == SIZE_MAX) {
            EXPECT_EQ(killed, index < calls[which]);
        }
        expectIntactAfter(canCommit && !killedBeforeCommit ? sampleText(2, kDevices) : oldText(s));
        if (!canCommit) {
            EXPECT_FALSE(std::filesystem::exists(doc() + ".pending"));
        }
    }
}

// A load that moves the backup back into place may be killed too.
TEST_F(CrashTest, KillDuringRecoveryKeepsTheBackupVersion) {
    const std::string old = sampleText(1, kDevices);
    for (const bool brokenDocument : {false, true}) {
        for (std::size_t index = 0; index < 2; ++index) {
            for (const Kill when : {Kill::Before, Kill::After}) {
                SCOPED_TRACE(std::to_string(brokenDocument) + " " + std::to_string(index) + " " +
                             std::to_string(when == Kill::After));
                dir.clear();
                writeFile(doc() + ".bak", old);
                writeFile(pending(), sampleText(2, kDevices));
                if (brokenDocument) {
                    writeFile(doc(), old.substr(0, old.size() / 2));
                }
                ASSERT_TRUE(killedAt(index, when, SIZE_MAX, [this] {
                    TiXmlDocument document;
                    loadFileWithBackup(document, doc());
                }));
                expectIntactAfter(old);
            }
        }
    }
}

}  // namespace
}  // namespace korvel
