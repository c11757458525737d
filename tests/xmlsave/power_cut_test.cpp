// Power cuts during a save, on a model of a journaling file system: file data that was
// not synced may be lost, and directory changes that were not synced may be lost from
// any point on (they reach the disk in order). The save's recorded calls drive the model;
// every set of files a cut after any call could leave is written out and loaded.
#include <gtest/gtest.h>

#include <map>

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

using Files = std::map<std::string, std::string>;

std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

class PowerCutModel {
  public:
    // A sync that is not honoured models a save that does not make it.
    PowerCutModel(const Files& onDisk, bool honourFileSync, bool honourDirectorySync)
        : honourFileSync_(honourFileSync), honourDirectorySync_(honourDirectorySync) {
        for (const auto& [name, content] : onDisk) {
            live_[name] = durable_[name] = inodes_.size();
            inodes_.push_back({content, content});
        }
    }

    void apply(const Call& call) {
        if (!call.ok && call.op != Op::Close) {
            return;
        }
        switch (call.op) {
            case Op::Open:
                open(baseName(call.path));
                break;
            case Op::Write:
                buffer_ += call.data;
                break;
            case Op::Flush:
            case Op::Close:
                inodes_[open_].written += buffer_;
                buffer_.clear();
                break;
            case Op::Sync:
                if (honourFileSync_) {
                    inodes_[open_].durable = inodes_[open_].written;
                }
                break;
            case Op::Unlink:
                change({baseName(call.path), ""});
                break;
            case Op::Rename:
                change({baseName(call.path), baseName(call.to)});
                break;
            case Op::SyncDirectory:
                if (honourDirectorySync_) {
                    durable_ = live_;
                    unsynced_.clear();
                }
                break;
        }
    }

    // Every set of files a power cut now could leave: each number of the unsynced
    // directory changes, with unsynced data lost or kept.
    std::vector<Files> afterPowerCut() const {
        std::vector<Files> states;
        for (std::size_t kept = 0; kept <= unsynced_.size(); ++kept) {
            Directory dir = durable_;
            for (std::size_t i = 0; i < kept; ++i) {
                applyTo(dir, unsynced_[i]);
            }
            for (const bool dataKept : {false, true}) {
                Files files;
                for (const auto& [name, inode] : dir) {
                    files[name] = dataKept ? inodes_[inode].written : inodes_[inode].durable;
                }
                states.push_back(files);
            }
        }
        return states;
    }

  private:
    struct Inode {
        std::string written;  // handed to the kernel
        std::string durable;  // on the disk
    };
    using Directory = std::map<std::string, std::size_t>;
    struct Change {
        std::string name;
        std::string renamedTo;          // empty: the name is deleted
        std::size_t linked = SIZE_MAX;  // a new file under name
    };

    void open(const std::string& name) {
        buffer_.clear();
        const auto existing = live_.find(name);
        if (existing != live_.end()) {
            open_ = existing->second;  // truncated; assume the truncation reached the disk
            inodes_[open_] = {"", ""};
            return;
        }
        open_ = inodes_.size();
        inodes_.push_back({"", ""});
        change({name, "", open_});
    }

    void change(const Change& c) {
        applyTo(live_, c);
        unsynced_.push_back(c);
    }

    static void applyTo(Directory& dir, const Change& c) {
        if (c.linked != SIZE_MAX) {
            dir[c.name] = c.linked;
        } else if (!c.renamedTo.empty()) {
            dir[c.renamedTo] = dir.at(c.name);
            dir.erase(c.name);
        } else {
            dir.erase(c.name);
        }
    }

    bool honourFileSync_;
    bool honourDirectorySync_;
    std::vector<Inode> inodes_;
    Directory live_;
    Directory durable_;
    std::vector<Change> unsynced_;
    std::string buffer_;
    std::size_t open_ = 0;
};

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
