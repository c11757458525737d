#include "device/open_failure_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "link/board_ids.h"
#include "link/hid_access.h"
#include "link/result_code.h"

namespace korvel {

namespace {

Mutex toldMutex;
// Board serial -> the cause last logged for it.
std::map<std::string, std::string> told GUARDED_BY(toldMutex);
std::atomic<int32_t> seen{0};

std::string processName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string reasonText(const usbhid::OpenFailure& failure, int32_t result) {
    if (result == DeviceBusy) {
        if (failure.holderPid == 0) {
            return "busy: held by another process";
        }
        const std::string name = processName(failure.holderPid);
        return "busy: held by process " + std::to_string(failure.holderPid) +
               (name.empty() ? "" : " (" + name + ")");
    }
    if (failure.error != 0) {
        return std::strerror(failure.error);
    }
    return errorText(result);
}

const char* advice(const usbhid::OpenFailure& failure, int32_t result) {
    if (result == DeviceBusy) {
        return "stop the other program or let it close the board (korvel-boards shows who "
               "holds it); the next detection pass tries again";
    }
    switch (failure.error) {
        case EACCES:
        case EPERM:
            return "the server's user needs read and write access to the node: install the "
                   "udev rule 60-korvel.rules, add the user to group korvel, replug the "
                   "board and restart the server";
        case ENODEV:
        case ENOENT:
            return "the board went away while it was opened; plug it in again";
        default:
            return "replug the board; if it keeps failing, check its cable and the kernel "
                   "log (dmesg)";
    }
}

}  // namespace

void beginOpen() {
    usbhid::hid_take_open_failure();
}

void noteOpenResult(const std::string& serial, int32_t result) {
    if (result == NoError) {
        MutexLock lock(toldMutex);
        told.erase(serial);
        return;
    }
    const usbhid::OpenFailure failure = usbhid::hid_take_open_failure();
    if (result == DeviceBusy && failure.holderPid == static_cast<int>(::getpid())) {
        return;  // this plug-in holds it: enumeration tries its own boards every pass
    }
    const std::string reason = reasonText(failure, result);
    {
        MutexLock lock(toldMutex);
        auto [entry, added] = told.emplace(serial, reason);
        if (!added && entry->second == reason) {
            return;
        }
        entry->second = reason;
    }
    const std::string node = failure.node.empty() ? "its device node" : failure.node;
    logLine(75, "usbdio board %s at %s cannot be opened: %s; %s", serial.c_str(), node.c_str(),
            reason.c_str(), advice(failure, result));
}

int32_t noteUnreadableBoards(const std::vector<uint32_t>& ids) {
    std::set<std::string> boards;  // one per device: its interfaces share the part before ':'
    for (uint32_t id : ids) {
        usbhid::hid_device_info* list = usbhid::hid_enumerate(usbVendor(id), usbProduct(id));
        for (const usbhid::hid_device_info* info = list; info != nullptr; info = info->next) {
            if (info->serial_number ||
                !boards.insert(info->path.substr(0, info->path.rfind(':'))).second) {
                continue;
            }
            usbhid::hid_take_open_failure();
            int openError = usbhid::kOpenFailed;
            usbhid::hid_device* device = usbhid::hid_open_path(info->path.c_str(), &openError);
            const usbhid::OpenFailure failure = usbhid::hid_take_open_failure();
            if (device != nullptr) {
                usbhid::hid_close(device);  // openable after all; only its strings are not
                continue;
            }
            const int32_t result = openError == usbhid::kOpenLocked ? DeviceBusy : OpenFailed;
            if (result == DeviceBusy && failure.holderPid == static_cast<int>(::getpid())) {
                continue;
            }
            const std::string node = failure.node.empty() ? info->path : failure.node;
            const std::string port = info->port_name ? " (port " + *info->port_name + ")" : "";
            const std::string reason = reasonText(failure, result);
            {
                MutexLock lock(toldMutex);
                auto [entry, added] = told.emplace("\n" + node, reason);
                if (!added && entry->second == reason) {
                    continue;
                }
                entry->second = reason;
            }
            logLine(75, "usbdio board at %s%s cannot be opened: %s; %s", node.c_str(), port.c_str(),
                    reason.c_str(), advice(failure, result));
        }
        usbhid::hid_free_enumeration(list);
    }
    return static_cast<int32_t>(boards.size());
}

int32_t boardsSeen() {
    return seen.load();
}

void setBoardsSeen(int32_t count) {
    seen.store(count);
}

}  // namespace korvel
