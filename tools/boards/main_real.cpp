// korvel-boards on the USB bus. --simulate runs korvel-boards-sim, the same tool on the
// simulated bus, found beside this program or where it is installed.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <iostream>
#include <string>

#include "boards_tool.h"
#include "device/board_ini.h"

namespace {

std::string simulatorPath() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        const std::string path(self, static_cast<size_t>(n));
        const std::string dir = path.substr(0, path.rfind('/') + 1);
        // In the build tree it lies beside; installed under another prefix, below it.
        for (const std::string& candidate :
             {dir + "korvel-boards-sim", dir + "../" KORVEL_BOARDS_SIM_RELATIVE}) {
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    return KORVEL_BOARDS_SIM_PATH;
}

}  // namespace

int main(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--simulate", 10) == 0) {
            const std::string path = simulatorPath();
            argv[0] = const_cast<char*>(path.c_str());
            ::execv(path.c_str(), argv);
            std::cerr << "korvel-boards: cannot run " << path << ": " << std::strerror(errno)
                      << "\n";
            return 2;
        }
    }
    korvel::boards::ToolSetup setup;
    setup.defaultIni = korvel::kBoardIniPath;
    return korvel::boards::runBoardsTool(argc, argv, setup);
}
