// The simulated USB bus as the HID access layer: the rules the plug-in relies on.
#include "simbus/sim_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "boardsim/firmware_crc.h"
#include "link/hid_access.h"

namespace {

using namespace std::chrono_literals;
using boardsim::BoardModel;
using boardsim::Clock;
using boardsim::Report;
using namespace korvel::usbhid;

constexpr uint16_t kVendor = 0x04D8;

class SimBusTest : public ::testing::Test {
  protected:
    // The bus is one instance for the whole process, so boards left by one test would show up in
    // the next. It is emptied both before and after each test.
    void SetUp() override { bus.clear(); }
    void TearDown() override { bus.clear(); }

    // The caller keeps a share of the board, so a test can add faults or change inputs while the
    // board is on the bus.
    std::shared_ptr<BoardModel> plug(const std::string& port, const std::string& serial) {
        auto board = BoardModel::extended();
        board->setSerial(serial);
        bus.attach(port, board);
        return board;
    }

    static uint16_t pid() { return BoardModel::extended()->identity().productId; }

    simbus::SimBus& bus = simbus::SimBus::instance();
};

// Byte 0 is the report number, so each byte of the report sits one place further on: the board's
// byte n is out[n + 1], and the check, its byte 63, lands in out[64].
std::vector<uint8_t> sealedRequest(uint8_t command) {
    std::vector<uint8_t> out(65, 0);
    out[1] = 0xAA;
    out[2] = command;
    out[64] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(&out[1], 63));
    return out;
}

// Returns 64 for a report, 0 when the time runs out and -1 when the board is gone. A time of 0
// only looks, and -1 sets no limit.
int readReport(hid_device* d, Report& r, int ms) {
    return hid_read_timeout(d, r.data(), r.size(), ms);
}

TEST_F(SimBusTest, EnumerationListsEveryInterfaceWithItsPortName) {
    plug("1-1.4", "A");
    auto two = BoardModel::extended();
    auto identity = two->identity();
    identity.serial = "B";
    // Two interfaces on one board make two records with the same port name but different paths.
    bus.attach("1-1.2", two, identity, 2);
    // Product id 0 matches any product of the vendor.
    auto* list = hid_enumerate(kVendor, 0);
    std::vector<std::string> seen;
    std::set<std::string> paths;
    for (auto* i = list; i != nullptr; i = i->next) {
        seen.push_back(i->port_name.value_or("?") + "/" + std::to_string(i->interface_number));
        paths.insert(i->path);
        ASSERT_TRUE(i->serial_number.has_value());
    }
    // The strings were copied out in the loop, because the records are gone after this call.
    hid_free_enumeration(list);
    EXPECT_EQ(seen, (std::vector<std::string>{"1-1.4/0", "1-1.2/0", "1-1.2/1"}));
    EXPECT_EQ(paths.size(), 3u);

    bus.setPortNamesVisible(false);
    list = hid_enumerate(kVendor, pid());
    ASSERT_NE(list, nullptr);
    // A hidden port name is absent, not an empty string.
    EXPECT_FALSE(list->port_name.has_value());
    hid_free_enumeration(list);
    EXPECT_EQ(hid_enumerate(0x1234, 0), nullptr);
}

TEST_F(SimBusTest, ReplugKeepsThePortNameAndChangesThePath) {
    plug("2-3", "A");
    auto* list = hid_enumerate(kVendor, pid());
    // The path is copied because it must outlive the list; it is tried again after the board has
    // gone.
    const std::string before = list->path;
    hid_free_enumeration(list);
    ASSERT_TRUE(bus.detach("2-3"));
    EXPECT_EQ(hid_enumerate(kVendor, pid()), nullptr);
    int err = 0;
    EXPECT_EQ(hid_open_path(before.c_str(), &err), nullptr);
    EXPECT_EQ(err, kOpenFailed);
    ASSERT_TRUE(bus.replug("2-3"));
    list = hid_enumerate(kVendor, pid());
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->port_name, "2-3");
    EXPECT_NE(list->path, before);
    // The path belongs to the list, so the open comes before the list is freed.
    hid_device* d = hid_open_path(list->path.c_str(), &err);
    hid_free_enumeration(list);
    EXPECT_NE(d, nullptr);
    EXPECT_EQ(err, kOpenOk);
    hid_close(d);
}

TEST_F(SimBusTest, SecondHolderIsRefusedAsLocked) {
    plug("1-1", "A");
    // 99 is a starting value that no check expects, so the kOpenOk below must have been written by
    // the call.
    int err = 99;
    hid_device* first = hid_open(kVendor, pid(), L"A", &err);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(err, kOpenOk);
    EXPECT_TRUE(bus.isHeld("1-1"));
    EXPECT_EQ(hid_open(kVendor, pid(), L"A", &err), nullptr);
    EXPECT_EQ(err, kOpenLocked);
    // A serial that no board has gives kOpenFailed even while the board is held, so a caller can
    // tell a missing board from a busy one.
    EXPECT_EQ(hid_open(kVendor, pid(), L"nobody", &err), nullptr);
    EXPECT_EQ(err, kOpenFailed);
    hid_close(first);
    // Closing the first handle releases the board at once. The error pointer may be null.
    hid_device* second = hid_open(kVendor, pid(), L"A", nullptr);
    EXPECT_NE(second, nullptr);
    hid_close(second);
}

TEST_F(SimBusTest, UnreadableStringsLeaveSerialOut) {
    plug("1-1", "A");
    bus.setStringsReadable("1-1", false);
    auto* list = hid_enumerate(kVendor, pid());
    ASSERT_NE(list, nullptr);
    EXPECT_FALSE(list->serial_number.has_value());
    hid_free_enumeration(list);
    // With the serial unreadable, an open that asks for one can't match, though the board is
    // there.
    EXPECT_EQ(hid_open(kVendor, pid(), L"A", nullptr), nullptr);
    hid_device* d = hid_open(kVendor, pid(), nullptr, nullptr);  // no serial: first record
    ASSERT_NE(d, nullptr);
    wchar_t text[8];
    EXPECT_EQ(hid_get_product_string(d, text, 8), -1);
    hid_close(d);
}

TEST_F(SimBusTest, ReplyIsQueuedBeforeWriteReturns) {
    auto board = plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    ASSERT_NE(d, nullptr);
    const auto req = sealedRequest(1);
    // The count includes the report number, hence 65, while a read gives the bare 64 bytes.
    EXPECT_EQ(hid_write(d, req.data(), req.size()), 65);
    Report r{};
    // A read that doesn't wait already finds the reply, so a caller may write and then poll
    // without a race.
    EXPECT_EQ(readReport(d, r, 0), 64);
    EXPECT_EQ(r[1], 1);
    ASSERT_EQ(board->received().size(), 1u);
    EXPECT_EQ(board->received()[0].bytes[1], 1);  // the report number is not on the wire
    hid_close(d);
}

TEST_F(SimBusTest, ReadTimeOutAndImmediateRead) {
    plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    Report r{};
    auto start = Clock::now();
    EXPECT_EQ(readReport(d, r, 0), 0);
    EXPECT_EQ(readReport(d, r, 50), 0);
    const auto waited = Clock::now() - start;
    // Only the second read may wait, so the two together take at least 50 ms. The upper bound is
    // loose to allow for a busy machine.
    EXPECT_GE(waited, 50ms);
    EXPECT_LT(waited, 1000ms);
    hid_close(d);
}

TEST_F(SimBusTest, LateReplyArrivesThroughTheDeliveryThread) {
    auto board = plug("1-1", "A");
    // The fault is in place before the request, since it has to act on the reply to it.
    board->addFault(boardsim::ReplyFault::late(60ms));
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    const auto req = sealedRequest(1);
    const auto start = Clock::now();
    hid_write(d, req.data(), req.size());
    Report r{};
    EXPECT_EQ(readReport(d, r, 0), 0);
    EXPECT_EQ(readReport(d, r, 2000), 64);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 60ms);
    // This lies below the read's limit of 2000 ms, so the reader must have been woken by the reply
    // and not by its time running out.
    EXPECT_LT(waited, 1500ms);
    EXPECT_EQ(r[1], 1);
    hid_close(d);
}

// A fuzzed board's silence is final: a reply wait ends at once, unless the board has a
// reply due later; the idle wait of a wakeable read still lasts.
TEST_F(SimBusTest, FinalSilenceEndsOnlyAReplyWaitWithNothingDue) {
    auto board = plug("1-1", "A");
    bus.setSilenceFinal("1-1", true);
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    ASSERT_NE(d, nullptr);
    Report r{};
    auto start = Clock::now();
    EXPECT_EQ(readReport(d, r, 60000), 0);
    // Half the time asked for: a read that really waited would fail here, and a slow machine still
    // passes.
    EXPECT_LT(Clock::now() - start, 30000ms);

    board->addFault(boardsim::ReplyFault::late(60ms));
    const auto req = sealedRequest(1);
    start = Clock::now();
    hid_write(d, req.data(), req.size());
    // With a reply scheduled, the silence isn't final yet, so the read has to wait for it.
    EXPECT_EQ(readReport(d, r, 2000), 64);
    EXPECT_GE(Clock::now() - start, 60ms);
    EXPECT_EQ(r[1], 1);

    start = Clock::now();
    EXPECT_EQ(hid_read_wakeable(d, r.data(), r.size(), 50), 0);
    EXPECT_GE(Clock::now() - start, 50ms);
    hid_close(d);
}

TEST_F(SimBusTest, ABurstWaitsAtTheBoardBeyondTheQueueAndNothingIsLost) {
    auto board = plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    board->sendInputReports(40);
    bus.deliverNow();
    // What does not fit in the queue stays with the board until reads make room.
    std::vector<uint8_t> sequence;
    Report r{};
    // The 2000 ms limit ends the loop if a report is lost, so the test fails on the count instead
    // of hanging.
    while (sequence.size() < 40 && readReport(d, r, 2000) == 64) {
        sequence.push_back(r[3]);
    }
    ASSERT_EQ(sequence.size(), 40u);
    for (size_t i = 1; i < sequence.size(); ++i) {
        // The cast back to a byte lets the sequence wrap: from 255 to 0 the difference is still 1.
        EXPECT_EQ(static_cast<uint8_t>(sequence[i] - sequence[i - 1]), 1) << i;
    }
    EXPECT_EQ(readReport(d, r, 0), 0);
    hid_close(d);
}

TEST_F(SimBusTest, InputChangesFromAnotherThreadReachTheReader) {
    auto board = plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    std::thread changer([&] {
        for (int i = 0; i < 20; ++i) {
            // The level alternates so that each call is a change; 20 calls must give 20 reports.
            board->setInput(0, i % 2 == 0 ? 0 : 1);
        }
    });
    int got = 0;
    Report r{};
    while (got < 20 && readReport(d, r, 2000) == 64) {
        EXPECT_EQ(r[1], 7);
        ++got;
    }
    changer.join();
    EXPECT_EQ(got, 20);
    hid_close(d);
}

TEST_F(SimBusTest, UnplugFailsReadsAfterTheQueueAndWritesAtOnce) {
    auto board = plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    const auto req = sealedRequest(1);
    hid_write(d, req.data(), req.size());
    hid_write(d, req.data(), req.size());
    std::thread unplug([&] { bus.detach("1-1"); });
    // Joined before the checks, so the board is certainly off the bus by then.
    unplug.join();
    EXPECT_FALSE(bus.isHeld("1-1"));
    EXPECT_EQ(hid_write(d, req.data(), req.size()), -1);
    Report r{};
    // The two replies queued before the unplug can still be read; only the read after them fails.
    EXPECT_EQ(readReport(d, r, 100), 64);
    EXPECT_EQ(readReport(d, r, 100), 64);
    const auto start = Clock::now();
    EXPECT_EQ(readReport(d, r, -1), -1);  // does not wait for a board that is gone
    EXPECT_LT(Clock::now() - start, 1000ms);
    hid_close(d);

    // A reader waiting when the board goes is woken.
    bus.replug("1-1");
    d = hid_open(kVendor, pid(), L"A", nullptr);
    ASSERT_NE(d, nullptr);
    std::thread later([&] {
        // Gives the reader time to be inside its wait when the board goes.
        std::this_thread::sleep_for(30ms);
        bus.detach("1-1");
    });
    EXPECT_EQ(readReport(d, r, 5000), -1);
    later.join();
    hid_close(d);
}

// A board whose watchdog runs out leaves the bus, which its holder sees, and is back at
// once under the same port name at a new address.
TEST_F(SimBusTest, AWatchdogResetTakesTheBoardOffTheBusAndBackAgain) {
    auto board = plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    ASSERT_NE(d, nullptr);
    hid_device_info* list = hid_enumerate(kVendor, pid());
    ASSERT_NE(list, nullptr);
    const std::string before = list->path;
    hid_free_enumeration(list);
    std::vector<uint8_t> arm = sealedRequest(6);
    arm[5] = 1;             // write flag
    // One byte for the report number, 7 to the start of the point image, then byte 3 within it.
    // 0x64 is the low byte of 100; the high byte stays 0.
    arm[1 + 7 + 3] = 0x64;  // watchdog 100 ms
    // The bytes changed after sealedRequest had sealed them, so the check must be made anew.
    arm[64] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(&arm[1], 63));
    ASSERT_EQ(hid_write(d, arm.data(), arm.size()), 65);
    Report r{};
    // The reply to the write is taken first, or the read meant to see the board go would return it
    // instead.
    ASSERT_EQ(readReport(d, r, 1000), 64);
    ASSERT_TRUE(board->watchdogArmed());
    // Moving the board's clock runs the watchdog out without sleeping.
    board->advanceClock(100ms);
    EXPECT_EQ(readReport(d, r, 5000), -1) << "the holder sees the board go";
    hid_close(d);
    EXPECT_TRUE(bus.isPlugged("1-1"));
    EXPECT_EQ(board->watchdogResets(), 1);
    hid_device_info* info = hid_enumerate(kVendor, pid());
    ASSERT_NE(info, nullptr);
    EXPECT_NE(std::string(info->path), before);
    hid_free_enumeration(info);
    d = hid_open(kVendor, pid(), L"A", nullptr);
    ASSERT_NE(d, nullptr);
    hid_close(d);
}

// A write that loses bytes on the way: the board gets the rest, the count says so.
TEST_F(SimBusTest, ShortWritesCountWhatWasSent) {
    auto board = plug("1-1", "A");
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    const auto req = sealedRequest(1);
    // One write loses two bytes: 65 - 2 = 63, and the next goes through whole.
    bus.setShortWrites("1-1", 1, 2);
    EXPECT_EQ(hid_write(d, req.data(), req.size()), 63);
    EXPECT_EQ(hid_write(d, req.data(), req.size()), 65);
    const auto received = board->received();
    ASSERT_EQ(received.size(), 2u);
    Report r{};
    ASSERT_EQ(readReport(d, r, 100), 64);
    EXPECT_EQ(static_cast<int8_t>(r[2]), -2);  // the board refused the cut report
    ASSERT_EQ(readReport(d, r, 100), 64);
    EXPECT_EQ(r[2], 0);

    // With -1 the shortening has no end: both writes below lose one byte, until the 0 turns it
    // off.
    bus.setShortWrites("1-1", -1, 1);
    EXPECT_EQ(hid_write(d, req.data(), req.size()), 64);
    EXPECT_EQ(hid_write(d, req.data(), req.size()), 64);
    bus.setShortWrites("1-1", 0);
    EXPECT_EQ(hid_write(d, req.data(), req.size()), 65);
    hid_close(d);
}

TEST_F(SimBusTest, ProductStringIsCutToTheBuffer) {
    auto board = BoardModel::extended();
    board->setSerial("A").setProductString(std::string(70, 'p'));
    bus.attach("1-1", board);
    hid_device* d = hid_open(kVendor, pid(), L"A", nullptr);
    wchar_t text[65];
    // The size counts characters including the closing zero, so 65 leaves room for 64 of the 70,
    // and 5 leaves room for 4.
    ASSERT_EQ(hid_get_product_string(d, text, 65), 0);
    EXPECT_EQ(std::wstring(text), std::wstring(64, L'p'));
    ASSERT_EQ(hid_get_product_string(d, text, 5), 0);
    EXPECT_EQ(std::wstring(text), L"pppp");
    hid_close(d);
}

// The watch takes a plain function, which can't capture a local, so the count is global. It is set
// to 0 at the start of the test that uses it.
std::atomic<int> g_arrivals{0};
void countArrival() {
    ++g_arrivals;
}

// The plug-in watches for its boards' ids: attach and replug tell it, in the caller's
// thread before they return; other ids, detach, and a stopped watch tell nothing.
TEST_F(SimBusTest, AttachAndReplugOfAWatchedIdRaiseTheArrivalNotice) {
    g_arrivals = 0;
    // The boards' own id stands second, so a watch that looked only at the first would miss it.
    const uint16_t watched[] = {0x1111, pid()};
    ASSERT_EQ(hid_watch_arrivals(kVendor, watched, 2, countArrival), 0);
    plug("1-1", "A");
    // Checked with no wait in between: the notice must have come before attach returned.
    EXPECT_EQ(g_arrivals, 1);
    auto other = BoardModel::extended();
    auto identity = other->identity();
    identity.productId = 0x2222;
    bus.attach("1-2", other, identity);
    EXPECT_EQ(g_arrivals, 1) << "an id nobody watches";
    ASSERT_TRUE(bus.detach("1-1"));
    EXPECT_EQ(g_arrivals, 1);
    ASSERT_TRUE(bus.replug("1-1"));
    EXPECT_EQ(g_arrivals, 2);
    hid_unwatch_arrivals();
    ASSERT_TRUE(bus.detach("1-1"));
    ASSERT_TRUE(bus.replug("1-1"));
    plug("1-3", "C");
    EXPECT_EQ(g_arrivals, 2) << "after the watch stopped";
}

}  // namespace
