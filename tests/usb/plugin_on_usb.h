// The real korvel.so on the guest's USB stack: the fixture of the tests that load it with
// the host stand-in against gadget boards, and the documents they expect. The plug-in keeps
// its board INI file at /etc/usbdio/usbdio.ini: in the guest that directory is a tmpfs of
// the guest's own, and these tests refuse to run anywhere else.
#pragma once

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_test_support.h"
#include "usb_rig.h"

namespace korvel::usbrig {

using host::HostRequestRecord;

inline constexpr const char* kIniDir = "/etc/usbdio";
inline constexpr const char* kIniFile = "/etc/usbdio/usbdio.ini";
// A board on the guest's bus: opening, a time-out, a pass, all are slow under emulation.
inline constexpr auto kSlow = std::chrono::seconds(120);

inline std::string working(int number) {
    return "<Device Number=\"" + std::to_string(number) +
           "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"0\" />";
}

inline std::string statusReport(const std::string& devices) {
    return "<?xml ?><Kalo Delta=\"0\"><Devices ID=\"4390912\">" + devices + "</Devices></Kalo>";
}

inline bool onGuestTmpfs(const char* path) {
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// The next record from `from` on that matches; `from` then looks past it. Any thread may
// wait with its own `from`.
inline bool waitForRecord(host::HostServiceRecorder& recorder, uint64_t& from,
                          const std::function<bool(const HostRequestRecord&)>& match,
                          HostRequestRecord* found, std::chrono::milliseconds limit) {
    HostRequestRecord record;
    if (!recorder.waitForRecord(from, match, limit, &record)) {
        return false;
    }
    from = record.sequence + 1;
    if (found != nullptr) {
        *found = record;
    }
    return true;
}

// The boards' numbers by their serials, from the board INI file: section deviceN holds
// number N + 1.
inline std::map<std::string, int> numbersBySerial() {
    std::ifstream file(kIniFile);
    std::map<std::string, int> numbers;
    int section = -1;
    for (std::string line; std::getline(file, line);) {
        if (std::sscanf(line.c_str(), "[device%d]", &section) == 1) {
            continue;
        }
        if (line.rfind("serial=", 0) == 0) {
            numbers[line.substr(7)] = section + 1;
        }
    }
    return numbers;
}

class PluginOnUsb : public host::testing::WaitingPluginTest {
  protected:
    PluginOnUsb() : WaitingPluginTest(KORVEL_PLUGIN_PATH, kSlow) {}
    void SetUp() override {
        // The plug-in writes the board INI file under /etc: only the guest's own will do.
        ASSERT_TRUE(onGuestTmpfs(kIniDir))
            << kIniDir << " is not a tmpfs: these tests run only inside the USB test guest";
        std::remove(kIniFile);  // every test numbers its boards afresh
    }
    ~PluginOnUsb() override {
        host_.reset();  // closed and unloaded before its boards leave the bus
        gadgets_.clear();
    }

    Gadget& plugIn(BoardSetup setup) {
        gadgets_.push_back(std::make_unique<Gadget>(std::move(setup)));
        return *gadgets_.back();
    }

    // Both documents, in either order: a re-opened board's first events may come before
    // its status report. Goes on after the later of the two.
    bool waitForDocuments(const std::string& first, const std::string& second) {
        const uint64_t start = from_;
        if (!waitForDocument(first)) {
            return false;
        }
        const uint64_t afterFirst = from_;
        from_ = start;
        if (!waitForDocument(second)) {
            return false;
        }
        from_ = std::max(from_, afterFirst);
        return true;
    }
    // Load, Open and the lent threads; then until the first status report is in.
    void startAndSettle() {
        startLikeServer();
        ASSERT_TRUE(waitForDocument("<Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number"));
        skipToNow();
    }

    std::vector<std::unique_ptr<Gadget>> gadgets_;
};

}  // namespace korvel::usbrig
