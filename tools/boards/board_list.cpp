/*
 * Finds the attached boards over HID, opens each one briefly for its identity and point counts,
 * and turns the result into a table or JSON. listBoards drives the steps: it loads the INI file,
 * enumerates the boards, then looks up each board's section, reads the board and cuts its counts
 * by the section's limits. The formatters and findBoard work on the finished vector and touch
 * neither the bus nor the file. While the INI file loads, a log sink gathers messages in a
 * mutex-guarded list, which loadIni joins into one problem text.
 */
#include "board_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <sstream>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "device/board_ini.h"
#include "device/ini_file.h"
#include "device/io_type.h"
#include "device/usb_dio_device.h"
#include "link/board_ids.h"
#include "link/hid_access.h"
#include "link/result_code.h"

namespace korvel::boards {

namespace {

// Keeps the low 8 bits of each character: ASCII passes through unchanged, while 0x0141 would come
// out as 0x41, 'A'.
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(static_cast<uint32_t>(c) & 0xFF));
    }
    return out;
}

// The path is used to open the board when serial is empty; otherwise readBoard opens it by its
// serial.
struct Attached {
    std::string serial;
    std::string port;
    std::string path;
};

// One entry per board (a board may have several HID interfaces), in port order.
std::vector<Attached> attachedBoards() {
    std::vector<Attached> found;
    std::set<std::string> seen;
    for (uint32_t id : kBoardIds) {
        usbhid::hid_device_info* list = usbhid::hid_enumerate(usbVendor(id), usbProduct(id));
        for (const usbhid::hid_device_info* d = list; d != nullptr; d = d->next) {
            const std::string serial = d->serial_number ? narrow(*d->serial_number) : "";
            // The key is the serial plus the path up to its last colon, so paths "1-2:1.0" and
            // "1-2:1.1" with one serial count as one board, and the first one met supplies the
            // entry. Two boards that share a serial, or have none, stay apart because their paths
            // differ before the colon. A path without a colon is used whole, since substr accepts
            // npos as a length.
            if (!seen.insert(serial + "\n" + d->path.substr(0, d->path.rfind(':'))).second) {
                continue;
            }
            found.push_back({serial, d->port_name.value_or(""), d->path});
        }
        // The loop copied the strings it needs, so nothing in found points into the list freed
        // here.
        usbhid::hid_free_enumeration(list);
    }
    // Ports compare as text: "1-10" comes before "1-2", and a board without a port name comes
    // first. Boards with equal ports keep their enumeration order.
    std::stable_sort(found.begin(), found.end(),
                     [](const Attached& a, const Attached& b) { return a.port < b.port; });
    return found;
}

// Asked by hand: worth a longer search than the plug-in's log line gets.
constexpr std::chrono::seconds kHolderSearch{5};

// True for anything stat can reach, a directory included; a path that stat fails on for another
// reason, such as a closed parent directory, counts as missing.
bool fileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// A board whose serial cannot be read (as when this user may not open it): its path tells
// why.
void probePath(BoardEntry& entry, const std::string& path) {
    // Takes and drops a failure left by an earlier open, so that the one taken after hid_open_path
    // belongs to this path.
    usbhid::hid_take_open_failure();
    int openError = usbhid::kOpenFailed;
    usbhid::hid_device* device = usbhid::hid_open_path(path.c_str(), &openError);
    const usbhid::OpenFailure failure = usbhid::hid_take_open_failure();
    if (device != nullptr) {
        usbhid::hid_close(device);
        // The open worked, so there is no errno to report: entry.error stays 0 and runBoardsTool
        // does not mistake this for a permission problem.
        entry.state = BoardEntry::State::Unavailable;
        entry.reason = "its USB serial cannot be read";
        return;
    }
    if (openError == usbhid::kOpenLocked) {
        entry.state = BoardEntry::State::Busy;
        entry.holderPid = usbhid::hid_find_holder(failure.node, kHolderSearch);
        entry.reason = "busy";
        return;
    }
    entry.state = BoardEntry::State::Unavailable;
    // The errno is kept beside its text because runBoardsTool tests it for EACCES and EPERM to
    // choose the exit status. With no errno, the text falls back to the library's message for
    // OpenFailed.
    entry.error = failure.error;
    entry.reason = failure.error != 0 ? std::strerror(failure.error) : errorText(OpenFailed);
}

// Fills in the entry's state and, when the open succeeds, its identity and own counts. On success
// the state is not assigned: it keeps its default, Free. On failure the counts stay 0 and the type
// stays empty, which is why the formatters look at the state before showing them.
void readBoard(BoardEntry& entry, const std::string& path) {
    if (entry.serial.empty()) {
        probePath(entry, path);
        return;
    }
    UsbDioDevice device;
    usbhid::hid_take_open_failure();
    const int32_t result = device.openDevice(entry.serial);
    const usbhid::OpenFailure failure = usbhid::hid_take_open_failure();
    if (result == DeviceBusy) {
        entry.state = BoardEntry::State::Busy;
        entry.holderPid = usbhid::hid_find_holder(failure.node, kHolderSearch);
        entry.reason = "busy";
        return;
    }
    if (result != NoError) {
        entry.state = BoardEntry::State::Unavailable;
        entry.error = failure.error;
        entry.reason = failure.error != 0 ? std::strerror(failure.error) : errorText(result);
        return;
    }
    entry.type = device.getBoardType();
    entry.firmware = device.getFirmware();
    entry.name = device.getName();
    entry.boardInputs = device.getCount(IoInputs);
    entry.boardOutputs = device.getCount(IoOutputs);
    entry.boardButtons = device.getCount(IoButtons);
    entry.boardPsalarms = device.getCount(IoPsAlarms);
    entry.boardPoePorts = device.getCount(IoPoeStatus);
    // Nothing stays open after the listing, so watch can open the chosen board again in the same
    // process.
    device.closeDevice();
}

// A limit cuts a count as the device cuts its IO table: to the limit, when it is not
// negative and not above the board's count.
uint32_t limited(const IniFile& ini, const BoardEntry& entry, uint32_t type, uint32_t count) {
    if (entry.section < 0) {
        return count;
    }
    // For a board with 4 inputs, a limit of 2 gives 2, a limit of 8 gives 4 and a limit of 0 gives
    // 0. A missing key reads as -1 and leaves the 4.
    const int limit = ini.getInt(sectionName(entry.section), ioTypeName(type), -1);
    return limit >= 0 && count >= static_cast<uint32_t>(limit) ? static_cast<uint32_t>(limit)
                                                               : count;
}

// Needs the board's own counts in place, so it runs after readBoard. It leaves them untouched, and
// the formatters compare both sets to show where a limit cut something.
void applyLimits(const IniFile& ini, BoardEntry& entry) {
    entry.inputs = limited(ini, entry, IoInputs, entry.boardInputs);
    entry.outputs = limited(ini, entry, IoOutputs, entry.boardOutputs);
    entry.buttons = limited(ini, entry, IoButtons, entry.boardButtons);
    entry.psalarms = limited(ini, entry, IoPsAlarms, entry.boardPsalarms);
    entry.poePorts = limited(ini, entry, IoPoeStatus, entry.boardPoePorts);
}

// The lines the INI reader logs while the file is loaded: why it cannot be used.
Mutex g_iniLinesMutex;
// Kept outside loadIni because keepIniLine receives just a level and a text, with no argument that
// could lead to a caller's list.
std::vector<std::string> g_iniLines GUARDED_BY(g_iniLinesMutex);

void keepIniLine(int32_t level, const char* text) {
    if (level >= 75) {
        MutexLock lock(g_iniLinesMutex);
        g_iniLines.emplace_back(text);
    }
}

// Returns the kept lines joined with "; ", or an empty string when there is no problem to tell.
// Lines of level 75 and up are returned even if the file turns out to be usable.
std::string loadIni(IniFile& ini, const std::string& path) {
    {
        MutexLock lock(g_iniLinesMutex);
        g_iniLines.clear();
    }
    // The mutex must be free by now: keepIniLine locks it for each line it keeps, so holding it
    // across load would deadlock.
    setLogSink(keepIniLine);
    ini.load(path);
    setLogSink(nullptr);
    MutexLock lock(g_iniLinesMutex);
    std::string problem;
    for (const std::string& line : g_iniLines) {
        problem += (problem.empty() ? "" : "; ") + line;
    }
    // Covers a file that is unusable although no kept line said why.
    if (problem.empty() && ini.unreadable()) {
        problem = "Board INI file " + path + " cannot be used";
    }
    return problem;
}

std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* stateName(BoardEntry::State state) {
    switch (state) {
        case BoardEntry::State::Free:
            return "free";
        case BoardEntry::State::Busy:
            return "busy";
        case BoardEntry::State::Unavailable:
            return "cannot open";
    }
    return "";
}

std::string stateText(const BoardEntry& b) {
    if (b.state == BoardEntry::State::Busy) {
        return b.holderPid != 0 ? "busy (pid " + std::to_string(b.holderPid) + ")" : "busy";
    }
    if (b.state == BoardEntry::State::Unavailable) {
        return "cannot open: " + b.reason;
    }
    return "free";
}

}  // namespace

std::vector<BoardEntry> listBoards(const std::string& iniPath, std::string& iniProblem) {
    // Only an existing file is loaded: a missing one would have its directory made.
    IniFile ini;
    const bool haveIni = fileExists(iniPath);
    // Assigned in both cases, so text left in the caller's string from before does not survive.
    iniProblem = haveIni ? loadIni(ini, iniPath) : std::string();
    // The device reads the limits from the plug-in's INI file; an empty path reads as a
    // missing file, so the device gives the board's own counts and the limits of
    // `iniPath` are applied here.
    setBoardIniPath("");

    std::vector<BoardEntry> boards;
    for (const Attached& a : attachedBoards()) {
        BoardEntry entry;
        entry.serial = a.serial;
        entry.port = a.port;
        // A board without a readable serial is not looked up. Section -1 makes number() 0 and
        // turns the limits off for this entry.
        entry.section = haveIni && !a.serial.empty() ? findIniIndex(ini, a.serial) : -1;
        readBoard(entry, a.path);
        applyLimits(ini, entry);
        boards.push_back(entry);
    }
    return boards;
}

std::string formatTable(const std::vector<BoardEntry>& boards) {
    std::ostringstream out;
    if (boards.empty()) {
        return out.str();  // a header over nothing tells nothing
    }
    char line[512];
    std::snprintf(line, sizeof line, "%-6s %-8s %-16s %-9s %-24s %-8s %4s %4s %4s %4s %4s  %s\n",
                  "NUMBER", "PORT", "SERIAL", "SECTION", "TYPE", "FIRMWARE", "IN", "OUT", "BTN",
                  "PSA", "POE", "STATE");
    out << line;
    for (const BoardEntry& b : boards) {
        // Section 0 shows as number 1 and "device0".
        const std::string number = b.section >= 0 ? std::to_string(b.number()) : "-";
        const std::string section = b.section >= 0 ? "device" + std::to_string(b.section) : "-";
        // Only a free board was read; the others get "-", so their zero counts do not look like a
        // board without inputs.
        const bool known = b.state == BoardEntry::State::Free;
        // "2/4": the INI file's limit lets the plug-in use 2 of the board's 4.
        auto count = [known](uint32_t used, uint32_t own) {
            return !known       ? std::string("-")
                   : used < own ? std::to_string(used) + "/" + std::to_string(own)
                                : std::to_string(used);
        };
        // The temporary strings behind these c_str() calls live until the end of the whole
        // statement, so the pointers stay valid while snprintf runs. The widths pad but do not
        // cut: a longer value pushes its row to the right.
        std::snprintf(
            line, sizeof line, "%-6s %-8s %-16s %-9s %-24s %-8s %4s %4s %4s %4s %4s  %s\n",
            number.c_str(), b.port.empty() ? "-" : b.port.c_str(), b.serial.c_str(),
            section.c_str(), known ? b.type.c_str() : "-", known ? b.firmware.c_str() : "-",
            count(b.inputs, b.boardInputs).c_str(), count(b.outputs, b.boardOutputs).c_str(),
            count(b.buttons, b.boardButtons).c_str(), count(b.psalarms, b.boardPsalarms).c_str(),
            count(b.poePorts, b.boardPoePorts).c_str(), stateText(b).c_str());
        out << line;
    }
    return out.str();
}

std::string formatJson(const std::vector<BoardEntry>& boards) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < boards.size(); ++i) {
        const BoardEntry& b = boards[i];
        // The separator goes before each object except the first, so no comma trails the last one.
        // Unknown values are written as null, where the table has "-".
        out << (i == 0 ? "\n" : ",\n") << "  {\"serial\": " << jsonText(b.serial)
            << ", \"port\": " << (b.port.empty() ? "null" : jsonText(b.port)) << ", \"section\": "
            << (b.section >= 0 ? jsonText("device" + std::to_string(b.section)) : "null")
            << ", \"number\": " << (b.section >= 0 ? std::to_string(b.number()) : "null")
            << ", \"state\": " << jsonText(stateName(b.state));
        // The keys depend on the state: identity and counts for a free board, holder_pid for a
        // busy one, reason for the rest.
        if (b.state == BoardEntry::State::Free) {
            out << ", \"type\": " << jsonText(b.type) << ", \"firmware\": " << jsonText(b.firmware)
                << ", \"name\": " << jsonText(b.name) << ", \"inputs\": " << b.inputs
                << ", \"outputs\": " << b.outputs << ", \"buttons\": " << b.buttons
                << ", \"psalarms\": " << b.psalarms << ", \"poe_ports\": " << b.poePorts;
            // One cut count is enough to add board_counts, which then carries all five.
            if (b.inputs < b.boardInputs || b.outputs < b.boardOutputs ||
                b.buttons < b.boardButtons || b.psalarms < b.boardPsalarms ||
                b.poePorts < b.boardPoePorts) {
                // Cut by the INI file's limits: the board's own counts.
                out << ", \"board_counts\": {\"inputs\": " << b.boardInputs
                    << ", \"outputs\": " << b.boardOutputs << ", \"buttons\": " << b.boardButtons
                    << ", \"psalarms\": " << b.boardPsalarms
                    << ", \"poe_ports\": " << b.boardPoePorts << "}";
            }
        } else if (b.state == BoardEntry::State::Busy) {
            out << ", \"holder_pid\": "
                << (b.holderPid != 0 ? std::to_string(b.holderPid) : "null");
        } else {
            out << ", \"reason\": " << jsonText(b.reason);
        }
        out << "}";
    }
    out << (boards.empty() ? "]\n" : "\n]\n");
    return out.str();
}

// Returns the first match in list order, as a pointer into boards that is valid while the vector
// is unchanged. Numbers compare as text, so "01" does not find board 1, and a board without a
// section cannot be found as "0".
const BoardEntry* findBoard(const std::vector<BoardEntry>& boards, const std::string& which) {
    for (const BoardEntry& b : boards) {
        if (b.serial == which || (!b.port.empty() && b.port == which) ||
            (b.section >= 0 && std::to_string(b.number()) == which)) {
            return &b;
        }
    }
    return nullptr;
}

}  // namespace korvel::boards
