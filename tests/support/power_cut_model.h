// A model of a journaling file system under a power cut: file data that was not synced
// may be lost, and directory changes that were not synced may be lost from any point on
// (they reach the disk in order). A crash-safe write's recorded calls (file_probe.h)
// drive it; afterPowerCut gives every set of files a cut at that moment could leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/file_probe.h"

namespace korvel::test {

using Files = std::map<std::string, std::string>;

inline std::string baseName(const std::string& path) {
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
            case Op::CopyMode:
                break;  // permission bits: no content, no name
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

}  // namespace korvel::test
