#include "link/backend/usb_holder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace korvel::usbhid {

namespace {

class Budget {
  public:
    explicit Budget(const HolderSearchBudget& budget)
        : deadline_(std::chrono::steady_clock::now() + budget.time), entries_(budget.entries) {}

    // False once the budget is spent: the search ends with what it has.
    bool spend() {
        if (entries_ == 0 || std::chrono::steady_clock::now() >= deadline_) {
            entries_ = 0;
            return false;
        }
        --entries_;
        return true;
    }

  private:
    std::chrono::steady_clock::time_point deadline_;
    size_t entries_;
};

// /proc/locks lines: "1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF", the device as
// hexadecimal major:minor, the inode in decimal. A blocked waiter's line has "->" and no pid
// of the holder.
std::vector<int> flockPids(const struct stat& node) {
    std::vector<int> pids;
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("->") != std::string::npos || line.find("FLOCK") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string ordinal, kind, mode, access, file;
        int pid = 0;
        if (!(fields >> ordinal >> kind >> mode >> access >> pid >> file)) {
            continue;
        }
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) {
            continue;
        }
        if (pid > 0 && inode == node.st_ino && major == major(node.st_dev) &&
            minor == minor(node.st_dev)) {
            pids.push_back(pid);
        }
    }
    return pids;
}

bool allDigits(const char* name) {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// Whether the process has a descriptor on the node; false too when its descriptors
// cannot be read or the budget runs out first.
bool hasOpen(const std::string& pid, const std::string& node, Budget& budget) {
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (fds == nullptr) {
        return false;
    }
    bool found = false;
    while (!found && budget.spend()) {
        const dirent* fd = ::readdir(fds);
        if (fd == nullptr) {
            break;
        }
        char target[256];
        const std::string link = fdDir + "/" + fd->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        found = n > 0 && node.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0;
    }
    ::closedir(fds);
    return found;
}

// A process other than this one with a descriptor on the node; only the processes this
// user may look into are seen.
int openerOf(const std::string& node, Budget& budget) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    const int self = static_cast<int>(::getpid());
    int found = 0;
    while (found == 0 && budget.spend()) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (!allDigits(entry->d_name) || std::atoi(entry->d_name) == self) {
            continue;
        }
        if (hasOpen(entry->d_name, node, budget)) {
            found = std::atoi(entry->d_name);
        }
    }
    ::closedir(proc);
    return found;
}

}  // namespace

int findNodeHolder(const std::string& node, const HolderSearchBudget& limits) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        return 0;
    }
    Budget budget(limits);
    for (int pid : flockPids(st)) {
        if (hasOpen(std::to_string(pid), node, budget)) {
            return pid;
        }
    }
    return openerOf(node, budget);
}

}  // namespace korvel::usbhid
