// Only in korvel-sim.so, the plug-in on the simulated bus: its board INI file lies in the
// working directory ("usbdio/usbdio.ini" beside korvel.xml), so that tests and the
// simulated main job never touch /etc. Set while the library is loaded, before any call.
#include "device/board_ini.h"

namespace {

const bool kIniInWorkingDirectory = [] {
    korvel::setBoardIniPath("usbdio/usbdio.ini");
    return true;
}();

}  // namespace
