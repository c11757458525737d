// Power cuts during a save of the XML document; the model is in support/power_cut_model.h.
#include <gtest/gtest.h>

#include <map>

#include "support/power_cut_model.h"
#include "xml_fixture.h"
#include "xmlsave/safe_save.h"

namespace korvel {
namespace {

using test::Call;
using test::Op;
using test::Probe;
using test::ProbeScope;
using test::sampleDocument;
using test::sampleText;
using test::TempDir;
using test::writeFile;

using test::Files;
using test::PowerCutModel;

struct Scenario {
    const char* name;
    Files onDisk;
    std::optional<std::string> old;
};

std::vector<Scenario> scenarios() {
    return {
        {"first save", {}, std::nullopt},
        {"replace", {{"korvel.xml", sampleText(1)}}, sampleText(1)},
        {"replace with leftovers",
         {{"korvel.xml", sampleText(1)},
          {"korvel.xml.bak", sampleText(0)},
          {"korvel.xml.pending", sampleText(7).substr(0, 100)}},
         sampleText(1)},
    };
}

// The save's calls from this state.
std::vector<Call> recordSave(const TempDir& dir, const Files& onDisk) {
    dir.clear();
    for (const auto& [name, content] : onDisk) {
        writeFile(dir.file(name), content);
    }
    Probe probe;
    ProbeScope scope(probe);
    TiXmlDocument document = sampleDocument(2);
    EXPECT_TRUE(saveFileSafely(document, dir.file("korvel.xml")));
    return probe.calls;
}

struct Outcome {
    int lost = 0;        // cuts after which neither the old nor the new document loads
    int rolledBack = 0;  // cuts after the save returned true that do not give the new one
};

Outcome powerCuts(const Scenario& s, bool honourFileSync, bool honourDirectorySync) {
    TempDir saveDir;
    TempDir cutDir;
    const std::vector<Call> calls = recordSave(saveDir, s.onDisk);
    PowerCutModel model(s.onDisk, honourFileSync, honourDirectorySync);
    Outcome outcome;
    for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
        if (cut > 0) {
            model.apply(calls[cut - 1]);
        }
        for (const Files& files : model.afterPowerCut()) {
            cutDir.clear();
            for (const auto& [name, content] : files) {
                writeFile(cutDir.file(name), content);
            }
            const std::optional<std::string> loaded = test::loadedText(cutDir.file("korvel.xml"));
            outcome.lost += loaded != s.old && loaded != sampleText(2);
            outcome.rolledBack += cut == calls.size() && loaded != sampleText(2);
        }
    }
    return outcome;
}

TEST(PowerCutTest, EveryCutLeavesTheOldOrTheNewDocumentAndACompletedSaveStays) {
    for (const Scenario& s : scenarios()) {
        const Outcome outcome = powerCuts(s, true, true);
        EXPECT_EQ(outcome.lost, 0) << s.name;
        EXPECT_EQ(outcome.rolledBack, 0) << s.name;
    }
}

// The model does find what each sync prevents. Without the file sync, a renamed pending
// file can reach the disk empty after the backup is gone (a first save has nothing to
// lose); without the directory sync, a save reported as done can be undone.
TEST(PowerCutTest, ModelFindsWhatEachSyncPrevents) {
    for (const Scenario& s : scenarios()) {
        EXPECT_EQ(powerCuts(s, false, true).lost > 0, s.old.has_value()) << s.name;
        const Outcome noDirectorySync = powerCuts(s, true, false);
        EXPECT_EQ(noDirectorySync.lost, 0) << s.name;
        EXPECT_GT(noDirectorySync.rolledBack, 0) << s.name;
    }
}

}  // namespace
}  // namespace korvel
