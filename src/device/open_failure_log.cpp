#include "device/open_failure_log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <vector>

#include "base/log_sink.h"
#include "base/log_text.h"
#include "base/mutex.h"
#include "link/board_ids.h"
#include "link/hid_access.h"
#include "link/result_code.h"

namespace korvel {

namespace {

// The cause of a busy board, as far as telling it once goes: who holds it is looked up
// only for a line that will be printed.
constexpr const char* kBusy = "busy";
// Then the line says "held by another process": a pass must not stall on a host with
// 100,000 open descriptors (half a second to read them all).
constexpr std::chrono::milliseconds kHolderSearch{10};

// A line about a busy board, told once the caller holds no lock (tellOpenFailures).
struct BusyLine {
    std::string board;  // "usbdio board \"SERIAL\" at NODE" or "usbdio board at NODE (port P)"
    std::string node;
    std::string advice;
};

Mutex toldMutex;
// Board serial (or "\n" and the node of a board without one) -> the cause last logged.
std::map<std::string, std::string> told GUARDED_BY(toldMutex);
std::vector<BusyLine> busyLines GUARDED_BY(toldMutex);
std::atomic<int32_t> seen{0};

// Linux keeps a process's short name in this file. If the process has ended or the file cannot be
// read, the name stays empty and reasonText leaves out the parentheses.
std::string processName(int pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::string busyText(int holder) {
    if (holder == 0) {
        return "busy: held by another process";
    }
    // Any local program chooses its own name.
    const std::string name = processName(holder);
    return "busy: held by process " + std::to_string(holder) +
           (name.empty() ? "" : " " + quotedText(name));
}

std::string reasonText(const usbhid::OpenFailure& failure, int32_t result) {
    if (result == DeviceBusy) {
        return kBusy;
    }
    if (failure.error != 0) {
        return std::strerror(failure.error);
    }
    return errorText(result);
}

// True when the cause is news for this board; remembers it.
bool firstTold(const std::string& key, const std::string& reason) REQUIRES(toldMutex) {
    auto [entry, added] = told.emplace(key, reason);
    if (!added && entry->second == reason) {
        return false;
    }
    entry->second = reason;
    return true;
}

// Tells the line now, or for a busy board once its holder can be looked up.
void tell(const std::string& key, const std::string& board, const std::string& node,
          const usbhid::OpenFailure& failure, int32_t result, const char* what) {
    const std::string reason = reasonText(failure, result);
    {
        MutexLock lock(toldMutex);
        if (!firstTold(key, reason)) {
            return;
        }
        if (result == DeviceBusy) {
            busyLines.push_back({board, node, what});
            return;
        }
    }
    logLine(75, "%s cannot be opened: %s; %s", board.c_str(), reason.c_str(), what);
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
        told.erase(serial);
        return;
    }
    const usbhid::OpenFailure failure = usbhid::hid_take_open_failure();
    if (result == DeviceBusy && failure.heldHere) {
        return;  // this plug-in holds it: enumeration tries its own boards every pass
    }
    if (failedAfterOpen(failure, result)) {
        const std::string reason = "error " + std::to_string(result) + " " + errorText(result);
        {
            MutexLock lock(toldMutex);
            if (!firstTold(serial, reason)) {
                return;
            }
        }
        logLine(75, "usbdio board %s%s opens but its start-up fails: %s; %s",
                quotedText(serial).c_str(), portOf(serial).c_str(), reason.c_str(),
                startUpAdvice(result));
        return;
    }
    const std::string node = failure.node.empty() ? "its device node" : failure.node;
    tell(serial, "usbdio board " + quotedText(serial) + " at " + node, failure.node, failure,
         result, advice(failure, result));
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
            if (result == DeviceBusy && failure.heldHere) {
                continue;
            }
            const std::string node = failure.node.empty() ? info->path : failure.node;
            const std::string port = info->port_name ? " (port " + *info->port_name + ")" : "";
            tell("\n" + node, "usbdio board at " + node + port, failure.node, failure, result,
                 advice(failure, result));
        }
        usbhid::hid_free_enumeration(list);
    }
    return static_cast<int32_t>(boards.size());
}

void tellOpenFailures() {
    std::vector<BusyLine> lines;
    {
        MutexLock lock(toldMutex);
        lines.swap(busyLines);
    }
    const int self = static_cast<int>(::getpid());
    for (const BusyLine& line : lines) {
        const int holder =
            line.node.empty() ? 0 : usbhid::hid_find_holder(line.node, kHolderSearch);
        if (holder == self) {
            continue;  // opened by this process meanwhile
        }
        logLine(75, "%s cannot be opened: %s; %s", line.board.c_str(), busyText(holder).c_str(),
                line.advice.c_str());
    }
}

int32_t boardsSeen() {
    return seen.load();
}

// Replaces the count rather than adding to it, so the caller passes a full total.
void setBoardsSeen(int32_t count) {
    seen.store(count);
}

}  // namespace korvel
