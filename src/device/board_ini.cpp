#include "device/board_ini.h"

#include "device/remembered_sections.h"
#include "link/result_code.h"

namespace korvel {
namespace {

// Set only by tests, before any board operation runs.
std::string& iniPathStore() {
    // Built on the first call, so it is ready even for code that runs during static
    // initialisation.
    static std::string path = kBoardIniPath;
    return path;
}

}  // namespace

const std::string& boardIniPath() {
    return iniPathStore();
}

void setBoardIniPath(const std::string& path) {
    iniPathStore() = path;
}

std::string sectionName(int32_t n) {
    return "device" + std::to_string(n);
}

int32_t sectionIndex(const std::string& name) {
    constexpr size_t kPrefix = 6;  // "device"
    if (name.size() <= kPrefix || name.size() > kPrefix + 9 ||
        name.compare(0, kPrefix, "device") != 0) {
        return -1;
    }
    int32_t n = 0;
    for (size_t i = kPrefix; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
        n = n * 10 + (name[i] - '0');
    }
    // One spelling per number, the one enumeration writes: device07 is not device7.
    return sectionName(n) == name ? n : -1;
}

int32_t findIniIndex(const IniFile& file, const std::string& serial) {
    // Every section enumeration may have written: device10 and beyond once more than ten
    // boards hold sections.
    const std::string wanted = trimBlanks(serial);
    int32_t found = -1;
    for (const std::string& section : file.sections()) {
        const int32_t n = sectionIndex(section);
        // A section without a serial belongs to no board, whatever serial is searched.
        if (n >= 0 && (found < 0 || n < found) && file.has(section, "serial") &&
            file.get(section, "serial", "-1") == wanted) {
            found = n;
        }
    }
    return found;
}

int32_t findBoardSection(const IniFile& file, const std::string& serial) {
    const int32_t n = findIniIndex(file, serial);
    return n >= 0 ? n : rememberedSection(trimBlanks(serial));
}

int32_t readBoardIni(int32_t index, BoardIniRecord& record) {
    record.reset();
    const IniFile file(boardIniPath());
    const std::string section = sectionName(index);
    for (int32_t type = 0; type < kIoTypeCount; ++type) {
        // A missing key gives -1, no limit, while a value without any number in it reads as 0.
        record.limits[static_cast<size_t>(type)] = file.getInt(section, ioTypeName(type), -1);
    }
    record.name = file.get(section, "name", "");
    return NoError;
}

int32_t writeBoardIni(int32_t index, const BoardIniRecord& record) {
    IniFile file(boardIniPath());
    const std::string section = sectionName(index);
    // The name apart: a name the file cannot take leaves the limits written.
    const bool named = file.set(section, "name", record.name);
    IniFile::Entries limits;
    for (int32_t type = 0; type < kIoTypeCount; ++type) {
        limits.emplace_back(ioTypeName(type),
                            std::to_string(record.limits[static_cast<size_t>(type)]));
    }
    // One set call stores all the limits in a single file replacement, or none of them when it
    // fails.
    const bool limited = file.set(section, limits);
    return named && limited ? NoError : ConfigFileFailed;
}

}  // namespace korvel
