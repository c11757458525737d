// libFuzzer target: any bytes as the board INI file, read by the INI reader and the board
// INI functions as the opening of a board reads it, then one board's record written back
// (which re-reads the file under its lock).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "device/board_ini.h"
#include "device/ini_file.h"
#include "scratch_dir.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = korvel::fuzz::makeScratchDir() + "/usbdio.ini";
    korvel::setBoardIniPath(g_path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (FILE* file = std::fopen(g_path.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    korvel::IniFile ini(g_path);
    // The serial of the first section, as a board with that serial would look itself up.
    const std::string serial = ini.get(korvel::sectionName(0), "serial", "FUZZ-I1");
    const int32_t index = korvel::findBoardSection(ini, serial);
    if (index != korvel::findIniIndex(ini, serial) && index >= 0 &&
        korvel::findIniIndex(ini, serial) >= 0) {
        abort();  // the remembered section never overrides one the file names
    }
    for (int32_t n = 0; n < 10; ++n) {
        (void)ini.getInt(korvel::sectionName(n), "type", -1);
        (void)ini.has(korvel::sectionName(n), "name");
    }
    korvel::BoardIniRecord record;
    korvel::readBoardIni(index < 0 ? 0 : index, record);
    if (!ini.unreadable()) {
        korvel::writeBoardIni(index < 0 ? 0 : index, record);
        korvel::IniFile written(g_path);
        if (written.unreadable()) {
            abort();  // what the plug-in writes must read back
        }
    }
    return 0;
}
