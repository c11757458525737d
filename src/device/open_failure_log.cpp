/*
 * Turns failed board opens into log lines that name the board, the cause and a remedy, and stays
 * silent while the cause for a board is the one last told. A caller runs beginOpen before an
 * attempt and noteOpenResult after it, so that the HID layer's failure record belongs to that
 * attempt. noteUnreadableBoards makes its own attempts for boards whose serial cannot be read and
 * remembers them by node instead. Both share the map of told causes under one mutex; the count of
 * boards seen is a separate atomic.
 */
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

// Held just while the map is looked up and changed; enumeration and logging run after it is
// released.
Mutex toldMutex;
// Board serial -> the cause last logged for it.
std::map<std::string, std::string> told GUARDED_BY(toldMutex);
std::atomic<int32_t> seen{0};

// Linux keeps a process's short name in this file. If the process has ended or the file cannot be
// read, the name stays empty and reasonText leaves out the parentheses.
std::string processName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Goes from the most exact cause to the least: the holder of a busy board, then the system error,
// then the general text of the result. A holderPid of 0 means that the holder is not known.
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

// Busy is tested first, as in reasonText, so the advice matches the cause logged beside it. An
// error of 0 gets the default advice.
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

// The HID open succeeded and the board's start-up failed: the HID layer knows no node of
// a failure, so the board is told by its port.
bool failedAfterOpen(const usbhid::OpenFailure& failure, int32_t result) {
    // The three results named here count as a failed open even when the failure record is empty.
    return failure.node.empty() && failure.error == 0 && result != DeviceBusy &&
           result != OpenFailed && result != NotOpen;
}

// Chosen by result code alone, since a start-up failure comes with no system error to go by.
const char* startUpAdvice(int32_t result) {
    switch (result) {
        case FlashError:
            return "its configuration block is damaged; re-write it or replace the board";
        case CommandInvalid:
            return "the board refuses a command of the start-up; its firmware may not suit "
                   "this plug-in: update the firmware or replace the board";
        case I2cTimeout:
        case ExpanderMismatch:
            return "the board's IO hardware does not answer as it should; replug the board; "
                   "if it keeps failing, replace it";
        case CommTimeout:
            return "the board does not answer; replug it; if it keeps failing, check its "
                   "cable or replace the board";
        case MessageSizeInvalid:
        case MessagePreambleMissing:
        case ParameterCountInvalid:
        case ParameterTypeInvalid:
        case MessageCrcInvalid:
        case UsbProtocolError:
            return "its messages arrive damaged; check the cable and replug the board; if it "
                   "keeps failing, replace it";
        default:
            return "replug the board; if it keeps failing, replace it";
    }
}

// " (port NAME)" of the attached board with this USB serial; empty when not known.
std::string portOf(const std::string& serial) {
    // Widened character by character, which suits a plain ASCII serial.
    const std::wstring wide(serial.begin(), serial.end());
    std::string port;
    for (uint32_t id : kBoardIds) {
        usbhid::hid_device_info* list = usbhid::hid_enumerate(usbVendor(id), usbProduct(id));
        for (const usbhid::hid_device_info* info = list; info != nullptr && port.empty();
             info = info->next) {
            if (info->serial_number == wide && info->port_name) {
                port = " (port " + *info->port_name + ")";
            }
        }
        // The port name was copied into port, so the list can go before the loop is left.
        usbhid::hid_free_enumeration(list);
        if (!port.empty()) {
            break;
        }
    }
    return port;
}

}  // namespace

void beginOpen() {
    // Throws away what an earlier attempt left behind. Otherwise a stale node or error could be
    // blamed for this one, and failedAfterOpen would take a start-up failure for a failed open.
    usbhid::hid_take_open_failure();
}

void noteOpenResult(const std::string& serial, int32_t result) {
    if (result == NoError) {
        MutexLock lock(toldMutex);
        // Forgetting the cause makes the same failure count as news if it returns after a success.
        told.erase(serial);
        return;
    }
    const usbhid::OpenFailure failure = usbhid::hid_take_open_failure();
    // Leaves before the map is touched, so the cause last told for this board stays remembered.
    if (result == DeviceBusy && failure.holderPid == static_cast<int>(::getpid())) {
        return;  // this plug-in holds it: enumeration tries its own boards every pass
    }
    const bool startUp = failedAfterOpen(failure, result);
    const std::string reason = startUp ? "error " + std::to_string(result) + " " + errorText(result)
                                       : reasonText(failure, result);
    {
        MutexLock lock(toldMutex);
        // emplace keeps an existing entry, so the old cause can be compared with the new one.
        // Causes A, A, B, A in a row give three log lines.
        auto [entry, added] = told.emplace(serial, reason);
        if (!added && entry->second == reason) {
            return;
        }
        entry->second = reason;
    }
    if (startUp) {
        logLine(75, "usbdio board %s%s opens but its start-up fails: %s; %s", serial.c_str(),
                portOf(serial).c_str(), reason.c_str(), startUpAdvice(result));
        return;
    }
    const std::string node = failure.node.empty() ? "its device node" : failure.node;
    logLine(75, "usbdio board %s at %s cannot be opened: %s; %s", serial.c_str(), node.c_str(),
            reason.c_str(), advice(failure, result));
}

// Returns how many distinct devices showed no serial, including those that open after all or are
// held by this process, because a device is counted before it is tried.
int32_t noteUnreadableBoards(const std::vector<uint32_t>& ids) {
    std::set<std::string> boards;  // one per device: its interfaces share the part before ':'
    for (uint32_t id : ids) {
        usbhid::hid_device_info* list = usbhid::hid_enumerate(usbVendor(id), usbProduct(id));
        for (const usbhid::hid_device_info* info = list; info != nullptr; info = info->next) {
            // The order matters: an interface with a readable serial is skipped before its device
            // can enter the set. A failed insert means another interface of the device was already
            // handled, so each device is tried once per call.
            if (info->serial_number ||
                !boards.insert(info->path.substr(0, info->path.rfind(':'))).second) {
                continue;
            }
            // Emptied right before the attempt, for the same reason as in beginOpen.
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
                // The line break in front keeps a node's key apart from a serial with the same
                // text.
                auto [entry, added] = told.emplace("\n" + node, reason);
                if (!added && entry->second == reason) {
                    continue;
                }
                entry->second = reason;
            }
            logLine(75, "usbdio board at %s%s cannot be opened: %s; %s", node.c_str(), port.c_str(),
                    reason.c_str(), advice(failure, result));
        }
        // Freed only after the inner loop, because info, its path and its port name belong to the
        // list.
        usbhid::hid_free_enumeration(list);
    }
    return static_cast<int32_t>(boards.size());
}

int32_t boardsSeen() {
    return seen.load();
}

// Replaces the count rather than adding to it, so the caller passes a full total.
void setBoardsSeen(int32_t count) {
    seen.store(count);
}

}  // namespace korvel
