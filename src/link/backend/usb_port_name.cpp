#include "link/backend/usb_port_name.h"

#include <dirent.h>

#include <cstdio>
#include <memory>

namespace korvel::usbhid {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Device entries are "<bus>-<port>[.<port>...]"; the dash keeps bus 1 from matching the
// entries of bus 10, 11 and so on. Root hubs ("usb1") and interfaces ("1-1:1.0", no devnum
// file) fall out on their own.
bool onBus(const std::string& name, const std::string& busPrefix) {
    return name.compare(0, busPrefix.size(), busPrefix) == 0;
}

// The integer in <dir>/devnum, 0 when there is none; -1 when the file cannot be opened.
int readDevnum(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        return -1;
    }
    int value = 0;
    if (std::fscanf(file, "%d", &value) != 1) {
        value = 0;
    }
    std::fclose(file);
    return value;
}

}  // namespace

std::optional<std::string> findPortName(const std::string& sysfsRoot, int bus, int address) {
    std::unique_ptr<DIR, DirCloser> dir(opendir(sysfsRoot.c_str()));
    if (!dir) {
        return std::nullopt;
    }
    const std::string busPrefix = std::to_string(bus) + "-";
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!onBus(name, busPrefix)) {
            continue;
        }
        if (readDevnum(sysfsRoot + "/" + name + "/devnum") == address) {
            return name;
        }
    }
    return std::nullopt;
}

}  // namespace korvel::usbhid
