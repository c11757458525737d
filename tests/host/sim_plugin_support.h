// Shared by the tests that drive korvel-sim.so, the plug-in built on the simulated bus,
// through the host stand-in, with firmware models plugged into that bus from this process.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board_model.h"
#include "plugin_test_support.h"
#include "simbus/sim_bus.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvel::host::testing {

// Beside korvel.so in the build tree.
inline std::string simPluginPath() {
    const std::string real = KORVEL_PLUGIN_PATH;
    return real.substr(0, real.rfind('/') + 1) + "korvel-sim.so";
}

// Through korvel-sim.so's test seam: one detection second lasts `milliseconds`, and each
// wait the detection timer starts is told to `callback` (may be null). The plug-in must
// be loaded; false when it is not or has no seam.
inline bool setDetectionTiming(int32_t milliseconds, void (*callback)(int32_t)) {
    void* library = ::dlopen(simPluginPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        return false;
    }
    using Seam = void (*)(int32_t, void (*)(int32_t));
    auto seam = reinterpret_cast<Seam>(::dlsym(library, "KorvelSimDetectionTiming"));
    if (seam != nullptr) {
        seam(milliseconds, callback);
    }
    ::dlclose(library);
    return seam != nullptr;
}

// One detection second lasts `milliseconds` (1000 as a server has it), no waits told.
inline void setDetectionSecond(int32_t milliseconds) {
    ASSERT_TRUE(setDetectionTiming(milliseconds, nullptr)) << "no test seam in korvel-sim.so";
}

// The serial in the configuration block of the board attached with this USB serial.
inline std::string blockSerial(const std::string& usbSerial) {
    return "BLK-" + usbSerial;
}

// Only status elements carry it: marks a status report among the documents.
constexpr const char* kStatusMark = "MilliSeconds=";

// Until the board shows `level` on the point; false after a generous wait. The firmware
// model tells nobody when the plug-in writes a point, so this looks again every few
// milliseconds.
inline bool waitForPoint(boardsim::BoardModel& board, uint8_t type, size_t index, uint16_t level) {
    return korvel::test::waitUntil([&] { return board.point(type, index) == level; },
                                   std::chrono::seconds(20), std::chrono::milliseconds(5));
}

class SimPluginTest : public WaitingPluginTest {
  protected:
    SimPluginTest() : WaitingPluginTest(simPluginPath(), std::chrono::seconds(20)) {}
    ~SimPluginTest() override {
        host_.reset();  // unloaded before its boards leave the bus
        simbus::SimBus::instance().clear();
    }

    // The board's USB serial is `serial`; its configuration block names another
    // (blockSerial), so that a mix-up of the two shows.
    std::shared_ptr<boardsim::BoardModel> attach(const std::string& port,
                                                 std::shared_ptr<boardsim::BoardModel> board,
                                                 const std::string& serial) {
        board->setUsbSerial(serial).setBoardSerial(blockSerial(serial));
        simbus::SimBus::instance().attach(port, board);
        return board;
    }

    // korvel.xml as an earlier run left it, with these elements in its board list.
    void writeSettings(const std::string& devices) {
        korvel::test::writeFile(workDir_.dir().file("korvel.xml"), devicesDocument(devices));
    }
};

}  // namespace korvel::host::testing
