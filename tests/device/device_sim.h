// Helpers of the device tests: simulated boards on the simulated bus, a board INI file in
// a temporary directory, a recorder of device callbacks and a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "device/board_ini.h"
#include "device/remembered_sections.h"
#include "device/usb_dio_device.h"
#include "simbus/sim_bus.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvel::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Two events are equal only if all four values match, so {0,1,2,3} and {0,1,2,4} count as
// different. Kind 0 marks an error, whose code is in value.
struct Event {
    int32_t kind;
    int32_t type;
    int32_t index;
    int32_t value;
    bool operator==(const Event& o) const {
        return kind == o.kind && type == o.type && index == o.index && value == o.value;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << "{" << e.kind << "," << e.type << "," << e.index << "," << e.value << "}";
}

// Records what the event callback of a device reports.
class EventLog {
  public:
    void attach(UsbDioDevice& device) {
        // The callback keeps a pointer to this log, so the log must outlive the device's use of
        // it. The device argument is dropped: one log attached to two devices mixes their events
        // with no way to tell them apart.
        device.setEventCallback(
            [this](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice*) {
                add({kind, type, index, value});
            });
    }
    void add(const Event& e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
        cv_.notify_all();
    }
    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so callers can loop over it while the device's
        // threads go on adding events.
        return events_;
    }
    std::vector<int32_t> errors() const {
        std::vector<int32_t> codes;
        for (const Event& e : events()) {
            // Picks by kind alone and keeps the order of arrival; type and index are ignored here,
            // unlike in waitForError.
            if (e.kind == 0) {
                codes.push_back(e.value);
            }
        }
        return codes;
    }
    size_t count(const Event& e) const {
        size_t n = 0;
        for (const Event& x : events()) {
            n += x == e ? 1 : 0;
        }
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // True once the events recorded satisfy the condition.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& condition,
                 std::chrono::milliseconds timeout = 3000ms) const {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition runs with mutex_ held, so it must look only at the vector it is given;
        // calling events() or count() from it would lock the same mutex twice. It is tested before
        // the first wait, so events already recorded satisfy it at once. To wait for a new
        // occurrence, call clear() first.
        return cv_.wait_for(lock, timeout, [&] { return condition(events_); });
    }
    bool waitForEvent(const Event& e, std::chrono::milliseconds timeout = 3000ms) const {
        return waitFor(
            [&](const std::vector<Event>& all) {
                for (const Event& x : all) {
                    if (x == e) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }
    bool waitForError(int32_t code, std::chrono::milliseconds timeout = 3000ms) const {
        // Matches the whole event, so an error reported with another type or index appears in
        // errors() but does not end this wait.
        return waitForEvent({0, kIoTypeCount, 0, code}, timeout);
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Event> events_;
};

// A steady clock that stands still until the test moves it.
class ManualClock {
  public:
    UsbDioDevice::SteadyClock function() {
        // The returned function reads this object at each call, so the clock must outlive every
        // device that uses it.
        return [this] { return base_ + std::chrono::nanoseconds(offset_.load()); };
    }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

  private:
    const Clock::time_point base_ = Clock::now();
    std::atomic<int64_t> offset_{0};
};

// Holds new API threads at their start (a device's start hook) until released.
class StartGate {
  public:
    UsbDioDevice::StartHook hook() {
        return [this] {
            std::unique_lock<std::mutex> lock(mutex_);
            // Counted and announced before blocking, so waitEntered can see a thread that is held
            // here.
            ++entered_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
        };
    }
    bool waitEntered(int n, std::chrono::milliseconds timeout = 10000ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        // entered_ never goes down, not even after release, so n is the total of threads since the
        // gate was built, not those now waiting.
        return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
    }
    int entered() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stays true, so threads that start later pass straight through. Release the gate before
        // it is destroyed, as held threads still wait on its members.
        released_ = true;
        cv_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int entered_ = 0;
    bool released_ = false;
};

// Per test: an empty bus and a board INI file in a fresh temporary directory.
class SimBoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        simbus::SimBus::instance().clear();
        setBoardIniPath(tmp_.file("usbdio/usbdio.ini"));
        // Section numbers can be remembered for the whole run when the INI file cannot be written;
        // dropping them keeps one test's boards from affecting the next.
        forgetRememberedSections();
    }
    void TearDown() override {
        simbus::SimBus::instance().clear();
        forgetRememberedSections();
    }

    std::string iniPath() const { return boardIniPath(); }

    // Writes the INI file in one go (it is read at every open).
    void writeIni(const std::string& text) {
        // SetUp only sets the path, so the usbdio directory may not exist yet.
        boost::filesystem::create_directories(boost::filesystem::path(iniPath()).parent_path());
        test::writeFile(iniPath(), text);
    }
    // The marker tells a file that could not be read from an empty one, which gives "".
    std::string readIni() const { return test::readFile(iniPath()).value_or("<missing>"); }

    std::shared_ptr<boardsim::BoardModel> plug(const std::string& port,
                                               std::shared_ptr<boardsim::BoardModel> board) {
        simbus::SimBus::instance().attach(port, board);
        return board;
    }

    // Requests of one command the board received (state exchanges are also recorded apart).
    static std::vector<boardsim::ReceivedReport> requests(const boardsim::BoardModel& board,
                                                          uint8_t command) {
        std::vector<boardsim::ReceivedReport> out;
        for (const boardsim::ReceivedReport& r : board.received()) {
            // Byte 1 of a report holds the command.
            if (r.bytes[1] == command) {
                out.push_back(r);
            }
        }
        return out;
    }
    static size_t keepAlives(const boardsim::BoardModel& board) {
        size_t n = 0;
        for (const boardsim::ReceivedReport& r : requests(board, 1)) {
            // A keep-alive is a command 1 request with 1 in byte 4; other requests of that command
            // are not counted.
            n += r.bytes[4] == 1 ? 1 : 0;
        }
        return n;
    }

    test::TempDir tmp_{"korvel-device"};
};

}  // namespace korvel::test
