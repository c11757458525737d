// The board INI file: one lasting section per board ever attached ("device0", ...), tying
// the board's serial and type to its number, with an optional name and point limits.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "device/ini_file.h"
#include "device/io_type.h"

namespace korvel {

constexpr const char* kBoardIniPath = "/etc/usbdio/usbdio.ini";

// The file every board operation uses: kBoardIniPath, except where a test has pointed it
// elsewhere with setBoardIniPath (never reachable from the host).
const std::string& boardIniPath();
void setBoardIniPath(const std::string& path);

struct BoardIniRecord {
    std::string name;
    std::array<int32_t, kIoTypeCount> limits;  // per IO type; negative = no limit

    BoardIniRecord() { reset(); }
    void reset() {
        name.clear();
        limits.fill(-1);
    }
};

// "device" followed by n.
std::string sectionName(int32_t n);
// n for the section name "device" followed by n as sectionName writes it (no sign, no
// leading zero, at most nine digits); -1 for any other name.
int32_t sectionIndex(const std::string& name);
// Smallest n of a section deviceN whose "serial" equals serial (both trimmed of blanks);
// -1 when none.
int32_t findIniIndex(const IniFile& file, const std::string& serial);
// The section of a board: findIniIndex, else the section remembered for the serial in
// this run (remembered_sections.h); -1 when none.
int32_t findBoardSection(const IniFile& file, const std::string& serial);
// Always 0; a missing section gives the fresh record.
int32_t readBoardIni(int32_t index, BoardIniRecord& record);
// 0, or -104 when some set failed (the others are still written).
int32_t writeBoardIni(int32_t index, const BoardIniRecord& record);

}  // namespace korvel
