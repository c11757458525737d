// Board enumeration: opens every attached board briefly to learn its type, then gives each
// board without a section the first free one (or one of its own type to take over).
#include "device/board_enumeration.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "base/log_sink.h"
#include "device/board_ini.h"
#include "device/ini_file.h"
#include "device/open_failure_log.h"
#include "device/remembered_sections.h"
#include "device/usb_dio_device.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/usb_dio_hid_device.h"

namespace korvel {

namespace {

constexpr int32_t kLastFreeSection = 9;

struct Candidate {
    std::string serial;
    std::string type;  // trimmed of blanks, as the file keeps it; empty for a busy board
    int32_t index;
};

bool indexTaken(const std::vector<Candidate>& candidates, int32_t n) {
    return std::any_of(candidates.begin(), candidates.end(),
                       [n](const Candidate& c) { return c.index == n; });
}

// A section whose type is empty or the board's own; one this run remembers counts as the
// file would.
bool sectionFree(const IniFile& ini, int32_t n, const std::string& type) {
    std::string held;
    if (!rememberedType(n, held)) {
        held = ini.get(sectionName(n), "type", "");
    }
    return held.empty() || held == type;
}

// The first section not held by a candidate whose type is empty or the board's own;
// -1 when none up to device9. Sections held by candidates are skipped without a bound.
int32_t findFreeSection(const IniFile& ini, const std::vector<Candidate>& candidates,
                        const std::string& type) {
    int32_t n = 0;
    for (;;) {
        if (indexTaken(candidates, n)) {
            ++n;
            continue;
        }
        if (sectionFree(ini, n, type)) {
            return n;
        }
        if (++n > kLastFreeSection) {
            return -1;
        }
    }
}

std::vector<Candidate> openCandidates(const IniFile& ini) {
    std::vector<std::string> attached;
    const std::vector<uint32_t> ids(kBoardIds.begin(), kBoardIds.end());
    UsbDioHidDevice::enumerateSerials(ids, attached);
    const int32_t unreadable = noteUnreadableBoards(ids);

    std::vector<Candidate> candidates;
    UsbDioDevice device;
    for (const std::string& serial : attached) {
        beginOpen();
        const int32_t result = device.openDevice(serial);
        noteOpenResult(serial, result);
        if (result != NoError && result != DeviceBusy) {
            continue;
        }
        candidates.push_back(
            {serial, trimBlanks(device.getBoardType()), findBoardSection(ini, serial)});
    }
    device.closeDevice();
    setBoardsSeen(static_cast<int32_t>(attached.size()) + unreadable);
    return candidates;
}

// Writes the board's section; when the file cannot take it, the board keeps the section
// for the rest of the run all the same, so every board still gets a number of its own.
void recordSection(IniFile& ini, const Candidate& candidate) {
    const std::string section = sectionName(candidate.index);
    if (ini.set(section, {{"serial", candidate.serial}, {"type", candidate.type}})) {
        return;
    }
    // Under the serial as the file would keep it, without blanks at its ends: lookups
    // trim the serial they search for.
    rememberSection(candidate.index, trimBlanks(candidate.serial), candidate.type);
    logLine(75,
            "Board INI file %s: section %s for board %s (type \"%s\") could not be written; "
            "the board is given number %d for this run only",
            ini.path().c_str(), section.c_str(), candidate.serial.c_str(), candidate.type.c_str(),
            candidate.index + 1);
}

// The boards told to have no section, by USB serial: each is told once until it has one.
// Enumeration runs on one thread at a time.
std::set<std::string>& toldNoSection() {
    static std::set<std::string> told;
    return told;
}

void tellNoFreeSection(const IniFile& ini, const Candidate& candidate) {
    if (!toldNoSection().insert(candidate.serial).second) {
        return;
    }
    logLine(75,
            "usbdio board %s (type \"%s\"): no section of the board INI file %s is free "
            "(device0 to device%d each belong to a board of another type), so it is numbered "
            "0; to free one, stop the server and delete the section of a board that is gone "
            "for good (or its serial and type lines), then start it again",
            candidate.serial.c_str(), candidate.type.c_str(), ini.path().c_str(), kLastFreeSection);
}

}  // namespace

void enumerateBoards(std::vector<std::string>& serials) {
    serials.clear();
    IniFile ini(boardIniPath());
    std::vector<Candidate> candidates = openCandidates(ini);

    for (Candidate& candidate : candidates) {
        if (candidate.index != -1) {
            continue;
        }
        const int32_t n = findFreeSection(ini, candidates, candidate.type);
        if (n < 0) {
            tellNoFreeSection(ini, candidate);
            continue;
        }
        toldNoSection().erase(candidate.serial);
        candidate.index = n;
        recordSection(ini, candidate);
    }

    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.index < b.index; });
    for (const Candidate& candidate : candidates) {
        serials.push_back(candidate.serial);
    }
}

}  // namespace korvel
