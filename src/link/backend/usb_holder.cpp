/*
 * Finds a process to name as the holder of a device node, in two passes. The node is first matched
 * by filesystem device and inode against the flock entries; only when that yields no pid are other
 * processes' descriptor links compared with the node's path. Failures along the way count as "not
 * found", and the result is a snapshot that may be stale by the time it is used.
 */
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

namespace korvel::usbhid {

namespace {

// /proc/locks lines: "1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF", the device as
// hexadecimal major:minor, the inode in decimal. A blocked waiter's line has "->" and no pid
// of the holder.
int flockHolder(const struct stat& node) {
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
        // "00:05:321" gives major 0, minor 5 and inode 321; a field of another shape is skipped.
        if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) {
            continue;
        }
        // An inode number is unique only within its filesystem, so st_dev must match as well. It
        // is the device the node's directory entry lives on, not the one the node stands for
        // (st_rdev).
        if (inode == node.st_ino && major == major(node.st_dev) && minor == minor(node.st_dev)) {
            return pid;
        }
    }
    return 0;
}

bool allDigits(const char* name) {
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// A process other than this one with a descriptor on the node; only the processes this
// user may look into are seen.
int openerOf(const std::string& node) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    const int self = static_cast<int>(::getpid());
    int found = 0;
    while (found == 0) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (!allDigits(entry->d_name) || std::atoi(entry->d_name) == self) {
            continue;
        }
        const std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (fds == nullptr) {
            continue;
        }
        while (const dirent* fd = ::readdir(fds)) {
            char target[256];
            const std::string link = fdDir + "/" + fd->d_name;
            // readlink adds no terminator, so the comparison is bounded by n. "." and ".." are not
            // links and fail here.
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && node.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
                found = std::atoi(entry->d_name);
                // Leaves only the inner loop, so both directories are still closed; the non-zero
                // pid then ends the outer one.
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

}  // namespace

int findNodeHolder(const std::string& node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        return 0;
    }
    const int pid = flockHolder(st);
    return pid != 0 ? pid : openerOf(node);
}

}  // namespace korvel::usbhid
