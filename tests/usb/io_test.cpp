// Reports through an open board on a real USB stack: round trips, read time-outs on the
// monotonic clock while the wall clock jumps, and an unplug while reading.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include "base/mutex.h"
#include "link/board_ids.h"
#include "link/usb_dio_message.h"
#include "usb_rig.h"

using namespace korvel;
using namespace korvel::usbrig;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kGenerousMs = 5000;

// Moves the wall clock by `seconds`.
void shiftWallClock(int seconds) {
    timeval now{};
    gettimeofday(&now, nullptr);
    now.tv_sec += seconds;
    ASSERT_EQ(settimeofday(&now, nullptr), 0);
}

class Io : public OpenedBoard {
  protected:
    int read(int timeoutMs) {
        unsigned char buffer[kMessageSize];
        return usbhid::hid_read_timeout(device_, buffer, sizeof buffer, timeoutMs);
    }
    void request() {
        const auto report = infoRequest();
        ASSERT_EQ(usbhid::hid_write(device_, report.data(), report.size()), 65);
    }
};

TEST_F(Io, EveryRequestGetsOneSealedReply) {
    for (int i = 0; i < 3; ++i) {
        request();
        UsbDioMessage reply;
        ASSERT_EQ(usbhid::hid_read_timeout(device_, reply.data(), kMessageSize, kGenerousMs), 64);
        EXPECT_EQ(reply.verify(), 0);
        EXPECT_EQ(reply.command(), 1);
        EXPECT_EQ(reply.status(), 0);
    }
    EXPECT_EQ(read(0), 0) << "nothing more queued";
}

TEST_F(Io, ShortBufferTakesThePrefixOfTheReport) {
    request();
    unsigned char head[3] = {};
    ASSERT_EQ(usbhid::hid_read_timeout(device_, head, sizeof head, kGenerousMs), 3);
    EXPECT_EQ(head[0], kPreamble);
    EXPECT_EQ(head[1], 1);
    EXPECT_EQ(read(0), 0) << "the rest of the report is not read as another one";
}

TEST_F(Io, ReadTimeOuts) {
    auto start = Clock::now();
    EXPECT_EQ(read(0), 0);
    EXPECT_LT(msSince(start), 1000);
    start = Clock::now();
    EXPECT_EQ(read(100), 0);
    EXPECT_GE(msSince(start), 80);
    EXPECT_LT(msSince(start), 1000);
}

// The wall clock jumps while a 100 ms read waits; the read still ends after about 100 ms
// of monotonic time.
class ClockJump : public Io, public ::testing::WithParamInterface<int> {};

TEST_P(ClockJump, DoesNotMoveTheReadDeadline) {
    const int seconds = GetParam();
    Mutex mutex;
    CondVar cv;
    bool reading = false;  // under `mutex`
    std::thread jumper([&] {
        MutexLock lock(mutex);
        while (!reading) {
            cv.wait(lock);
        }
        lock.unlock();
        // Let the read get into its wait; any moment within its 100 ms will do.
        std::this_thread::sleep_for(20ms);
        shiftWallClock(seconds);
    });
    const auto start = Clock::now();
    {
        MutexLock lock(mutex);
        reading = true;
    }
    cv.notifyOne();
    const int result = read(100);
    const long elapsed = msSince(start);
    jumper.join();
    shiftWallClock(-seconds);
    EXPECT_EQ(result, 0);
    EXPECT_GE(elapsed, 80);
    EXPECT_LT(elapsed, 1000);
}

INSTANTIATE_TEST_SUITE_P(WallClock, ClockJump, ::testing::Values(-3600, 3600),
                         [](const auto& param) { return param.param < 0 ? "Back" : "Forward"; });

TEST_F(Io, UnplugWhileReadingGivesQueuedReportsThenMinusOne) {
    // The gadget counts a report once the host controller has taken it, which can be
    // before the kernel hands it to libusb; an unplug right then may lose it. The wrapper
    // puts its one input transfer back only after queueing a report, so once the fourth
    // reply has left, the first three are queued and only the fourth may be lost.
    for (int i = 0; i < 4; ++i) {
        request();
    }
    ASSERT_TRUE(board_.waitSent(4)) << "the replies reached the host";
    int result = 0;
    std::thread reader([&] {
        // Waits without limit: only the unplug can end it after the queued replies.
        unsigned char buffer[kMessageSize];
        int reports = 0;
        while ((result = usbhid::hid_read_timeout(device_, buffer, sizeof buffer, -1)) == 64) {
            ++reports;
        }
        EXPECT_GE(reports, 3);
        EXPECT_LE(reports, 4);
    });
    board_.unplug();
    reader.join();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(read(0), -1);
    EXPECT_EQ(read(100), -1) << "a gone device does not wait";
    const auto report = infoRequest();
    EXPECT_EQ(usbhid::hid_write(device_, report.data(), report.size()), -1);
    wchar_t product[65];
    EXPECT_EQ(usbhid::hid_get_product_string(device_, product, 65), -1);
    const auto start = Clock::now();
    usbhid::hid_close(device_);
    device_ = nullptr;
    EXPECT_LT(msSince(start), 5000) << "closing an unplugged device does not hang";

    // Back into the same port: same port name, and it opens and answers again.
    board_.plug();
    ASSERT_TRUE(waitListed(board_.setup().serial));
    const std::vector<Record> records = recordsOf(board_.setup().serial);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].portName, portName_);
    device_ = usbhid::hid_open_path(records[0].path.c_str(), nullptr);
    ASSERT_NE(device_, nullptr);
    request();
    EXPECT_EQ(read(kGenerousMs), 64);
}

TEST_F(Io, ProductStringIsCutToTheBuffer) {
    wchar_t product[8];
    ASSERT_EQ(usbhid::hid_get_product_string(device_, product, 8), 0);
    EXPECT_EQ(std::wstring(product), wide(board_.setup().product).substr(0, 7));
    wchar_t full[65];
    ASSERT_EQ(usbhid::hid_get_product_string(device_, full, 65), 0);
    EXPECT_EQ(std::wstring(full), wide(board_.setup().product));
}

}  // namespace
