// The board device on a real USB stack with the board firmware model behind the gadget:
// opening and initialisation, the API thread's exchanges, what the board sends unasked
// (input reports of both protocols, error notices), an unplug ending the thread, and a
// board that another process holds.
#include <gtest/gtest.h>

#include <array>

#include <boost/filesystem.hpp>

#include "base/mutex.h"
#include "device/board_enumeration.h"
#include "device/board_ini.h"
#include "device/usb_dio_device.h"
#include "link/result_code.h"
#include "support/wait_until.h"
#include "usb_rig.h"

using namespace korvel;
using namespace korvel::usbrig;

namespace {

// What the event callback of a device reports.
class Events final {
  public:
    void attach(UsbDioDevice& device) {
        device.setEventCallback(
            [this](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice*) {
                MutexLock lock(mutex_);
                (kind == 1 ? changes_ : errors_).push_back({type, index, value});
                cv_.notifyAll();
            });
    }
    bool waitChanges(size_t n, std::chrono::milliseconds limit = 30s) EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        MutexLock lock(mutex_);
        while (changes_.size() < n) {
            if (!cv_.waitUntil(lock, deadline)) {
                return changes_.size() >= n;
            }
        }
        return true;
    }
    bool waitError(int32_t code, std::chrono::milliseconds limit = 30s) EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        MutexLock lock(mutex_);
        while (!hasError(code)) {
            if (!cv_.waitUntil(lock, deadline)) {
                return hasError(code);
            }
        }
        return true;
    }
    std::vector<int32_t> errorCodes() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        std::vector<int32_t> codes;
        for (const auto& e : errors_) {
            codes.push_back(e[2]);
        }
        return codes;
    }
    size_t changeCount() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return changes_.size();
    }
    // Logical values reported for one point, oldest first.
    std::vector<int32_t> valuesOf(int32_t type, int32_t index) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return valuesLocked(type, index);
    }
    bool waitValues(int32_t type, int32_t index, size_t n, std::chrono::milliseconds limit)
        EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        MutexLock lock(mutex_);
        while (valuesLocked(type, index).size() < n) {
            if (!cv_.waitUntil(lock, deadline)) {
                return valuesLocked(type, index).size() >= n;
            }
        }
        return true;
    }
    // Every error event as (type, index, value).
    std::vector<std::array<int32_t, 3>> errors() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        return errors_;
    }
    size_t changesOf(int32_t type) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        size_t n = 0;
        for (const auto& e : changes_) {
            n += e[0] == type ? 1 : 0;
        }
        return n;
    }

  private:
    std::vector<int32_t> valuesLocked(int32_t type, int32_t index) const REQUIRES(mutex_) {
        std::vector<int32_t> values;
        for (const auto& e : changes_) {
            if (e[0] == type && e[1] == index) {
                values.push_back(e[2]);
            }
        }
        return values;
    }
    bool hasError(int32_t code) const REQUIRES(mutex_) {
        for (const auto& e : errors_) {
            if (e[2] == code) {
                return true;
            }
        }
        return false;
    }

    Mutex mutex_;
    CondVar cv_;
    std::vector<std::array<int32_t, 3>> changes_ GUARDED_BY(mutex_);
    std::vector<std::array<int32_t, 3>> errors_ GUARDED_BY(mutex_);
};

// A board on the bus and its device, whose events are recorded from the device's start.
struct BoardUnderTest {
    explicit BoardUnderTest(BoardSetup setup) : gadget(std::move(setup)) { events.attach(device); }
    // Opens the device and starts its API thread (under ASSERT_NO_FATAL_FAILURE).
    void start() {
        ASSERT_EQ(device.openDevice(gadget.setup().serial), NoError);
        ASSERT_EQ(device.startApiThread(), NoError);
    }

    Gadget gadget;
    Events events;  // outlives the device and its thread
    UsbDioDevice device;
};

// The board INI file in a scratch directory: the guest's /etc is the host's, read-only.
class DeviceOnUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("korvel-usb-device-%%%%-%%%%");
        setBoardIniPath((dir_ / "usbdio" / "usbdio.ini").string());
    }
    void TearDown() override {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir_, ec);
    }

    boost::filesystem::path dir_;
};

TEST_F(DeviceOnUsb, OpensAndInitialises) {
    Gadget board(boardB());
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice(board.setup().serial), NoError);
    EXPECT_EQ(device.getStatus(), ThreadStopped);
    EXPECT_EQ(device.getBoardSerial(), board.setup().serial);
    EXPECT_EQ(device.getBoardType(), "DIOPOE");
    EXPECT_EQ(device.getFirmware(), "3.02");
    EXPECT_EQ(device.getName(), "PoE Switch IO");
    EXPECT_EQ(device.getBoardFlags() & 1, 1u);
    EXPECT_EQ(device.getInputCount(), 4u);
    EXPECT_EQ(device.getOutputCount(), 2u);
    EXPECT_TRUE(device.isRelay(0));
    EXPECT_EQ(device.getCount(IoPoeStatus), 4u);
}

TEST_F(DeviceOnUsb, ThreadReportsAtStartAndTakesAnOutputToTheBoard) {
    BoardUnderTest b(boardB());
    ASSERT_NO_FATAL_FAILURE(b.start());
    // 4 inputs and 4 ports with status, voltage, current and temperature.
    ASSERT_TRUE(b.events.waitChanges(20));
    EXPECT_EQ(b.events.changesOf(IoInputs), 4u);
    EXPECT_EQ(b.events.changesOf(IoPoeStatus), 4u);

    ASSERT_EQ(b.device.setOutput(1, 1), NoError);
    ASSERT_TRUE(test::waitUntil([&] { return b.device.outputsSettled(); }, 30s, 10ms));
    b.device.closeDevice();  // lets the exchange under way finish
    EXPECT_EQ(b.events.errorCodes(), std::vector<int32_t>{ThreadStopped});

    // A fresh open takes the board's outputs as the board holds them.
    ASSERT_EQ(b.device.openDevice(b.gadget.setup().serial), NoError);
    EXPECT_EQ(b.device.getOutput(1), 1);
    EXPECT_EQ(b.device.getOutput(0), 0);
}

// Input reports the board sends unasked: command 7 on the extended protocol, command 4 on
// the basic one.
struct InputCase {
    const char* name;
    BoardSetup (*setup)();
    size_t input;
};

void PrintTo(const InputCase& c, std::ostream* os) {
    *os << c.name;
}

class BoardInputs : public DeviceOnUsb, public ::testing::WithParamInterface<InputCase> {};

TEST_P(BoardInputs, ReportedChangeReachesTheEventCallback) {
    const InputCase& c = GetParam();
    BoardUnderTest b(c.setup());
    ASSERT_NO_FATAL_FAILURE(b.start());
    const int32_t input = static_cast<int32_t>(c.input);
    ASSERT_TRUE(b.events.waitValues(IoInputs, input, 1, 30s));  // at rest: raw 1, logical 0

    // Raw 0 is logical 1 (normal state 1). The thread's poll would find this one too.
    ASSERT_TRUE(b.gadget.setInput(c.input, false));
    ASSERT_TRUE(b.events.waitValues(IoInputs, input, 2, 30s));
    EXPECT_EQ(b.events.valuesOf(IoInputs, input), (std::vector<int32_t>{0, 1}));

    // A pulse between two polls: only the board's own reports can show both edges.
    ASSERT_TRUE(b.gadget.setInput(c.input, true));
    ASSERT_TRUE(b.gadget.setInput(c.input, false));
    ASSERT_TRUE(b.events.waitValues(IoInputs, input, 4, 30s));
    EXPECT_EQ(b.events.valuesOf(IoInputs, input), (std::vector<int32_t>{0, 1, 0, 1}));
    EXPECT_EQ(b.device.getInput(static_cast<uint32_t>(c.input)), 1);
    EXPECT_EQ(b.device.getStatus(), NoError);
    EXPECT_TRUE(b.events.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, BoardInputs,
                         ::testing::Values(InputCase{"Extended", boardA, 5},
                                           InputCase{"Basic", boardC, 6}),
                         [](const ::testing::TestParamInfo<InputCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(DeviceOnUsb, BoardErrorNoticeIsReportedAndTheThreadGoesOn) {
    BoardUnderTest b(boardA());
    ASSERT_NO_FATAL_FAILURE(b.start());
    // 8 inputs, 4 buttons and 2 power-supply alarms.
    ASSERT_TRUE(b.events.waitChanges(14));

    ASSERT_TRUE(b.gadget.sendErrorNotice(FlashError));
    ASSERT_TRUE(b.events.waitError(FlashError));
    EXPECT_EQ(b.events.errors(), (std::vector<std::array<int32_t, 3>>{{13, 0, FlashError}}));

    // Reports that change nothing report nothing; the change behind them shows that the
    // thread read them all and still runs.
    const size_t before = b.events.changeCount();
    ASSERT_TRUE(b.gadget.sendInputReports(100));
    ASSERT_TRUE(b.gadget.setInput(2, false));
    ASSERT_TRUE(b.events.waitValues(IoInputs, 2, 2, 30s));
    EXPECT_EQ(b.events.valuesOf(IoInputs, 2), (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(b.events.changeCount(), before + 1);
    EXPECT_EQ(b.device.getStatus(), NoError);
    b.device.closeDevice();
    EXPECT_EQ(b.events.errorCodes(), (std::vector<int32_t>{FlashError, ThreadStopped}));
}

TEST_F(DeviceOnUsb, UnplugEndsTheThreadWithACommunicationTimeOut) {
    BoardUnderTest b(boardB());
    ASSERT_NO_FATAL_FAILURE(b.start());
    ASSERT_TRUE(b.events.waitChanges(20));
    b.gadget.unplug();
    ASSERT_TRUE(b.events.waitError(ThreadStopped));
    EXPECT_EQ(b.events.errorCodes(), (std::vector<int32_t>{CommTimeout, ThreadStopped}));
    EXPECT_TRUE(test::waitUntil([&] { return b.device.getStatus() == ThreadStopped; }, 30s, 10ms));
    b.device.closeDevice();
    b.gadget.plug();  // the gadget leaves a bound board behind cleanly
    EXPECT_TRUE(waitListed(b.gadget.setup().serial));
}

TEST_F(DeviceOnUsb, BoardHeldByAnotherProcessIsBusy) {
    Gadget board(boardB());
    const std::vector<Record> records = recordsOf(board.setup().serial);
    ASSERT_FALSE(records.empty());
    Child holder({"open-path", records[0].path});
    ASSERT_EQ(holder.readLine(), std::string("error 0"));

    UsbDioDevice device;
    EXPECT_EQ(device.openDevice(board.setup().serial), DeviceBusy);
    EXPECT_EQ(device.getStatus(), DeviceBusy);
    std::vector<std::string> serials;
    enumerateBoards(serials);
    EXPECT_EQ(serials, std::vector<std::string>{board.setup().serial});  // listed though busy

    holder.finish();
    EXPECT_EQ(device.openDevice(board.setup().serial), NoError);
}

}  // namespace
