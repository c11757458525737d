// The HID device wrapper over the simulated bus: opening by serial over the id list,
// reads with time-outs, drains, the product string and the list of attached boards.
#include "link/usb_dio_hid_device.h"

#include <gtest/gtest.h>

#include <thread>

#include "link/link_sim.h"
#include "link/result_code.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;
using boardsim::Report;

constexpr uint32_t kBasic = kBoardIds[0];
constexpr uint32_t kExtended = kBoardIds[1];
constexpr uint32_t kPoe = kBoardIds[2];

using HidDeviceTest = LinkTest;

Report inputReport(uint8_t marker) {
    Report r{};
    r[1] = 7;
    r[3] = marker;
    return r;
}

Report damaged() {
    Report r{};
    r[0] = 0xAA;
    r[1] = 7;
    r[63] = 0x01;  // not the check byte of this content
    return r;
}

TEST_F(HidDeviceTest, OpensUnderTheFirstIdThatHasTheBoard) {
    plug("1-1", BoardModel::extended(), "S1");
    EXPECT_EQ(hid.open({kBasic, kExtended, kPoe}, "S1"), 0);
    EXPECT_TRUE(hid.isOpen());
    EXPECT_TRUE(bus().isHeld("1-1"));

    // An empty list changes nothing.
    EXPECT_EQ(hid.open({}, "S1"), PointOutOfRange);
    EXPECT_TRUE(hid.isOpen());

    // No board with that serial: every id tried, then -101, and closed.
    EXPECT_EQ(hid.open({kBasic, kExtended, kPoe}, "nobody"), OpenFailed);
    EXPECT_FALSE(hid.isOpen());
    EXPECT_EQ(hid.openId(kBasic, "S1"), OpenFailed);
}

// A board held by someone else under the first id: busy, and the other ids are not tried
// even though a board with the same serial is free under the second.
TEST_F(HidDeviceTest, BusyBoardStopsTheSearch) {
    plug("1-1", BoardModel::basic(), "S1");
    plug("1-2", BoardModel::extended(), "S1");
    UsbDioHidDevice other;
    ASSERT_EQ(other.openId(kBasic, "S1"), 0);
    EXPECT_EQ(hid.open({kBasic, kExtended, kPoe}, "S1"), DeviceBusy);
    EXPECT_FALSE(hid.isOpen());
    EXPECT_EQ(hid.open({kExtended}, "S1"), 0);
    hid.close();
    other.close();
    EXPECT_EQ(hid.open({kBasic, kExtended, kPoe}, "S1"), 0);
    EXPECT_TRUE(bus().isHeld("1-1"));
}

// Serial bytes above 0x7F: the serial that enumeration hands out opens the board.
TEST_F(HidDeviceTest, SerialWithHighBytesRoundTrips) {
    const std::string serial =
        "K\xE9\xFF"
        "1";
    plug("1-1", BoardModel::extended(), serial);
    std::vector<std::string> serials;
    UsbDioHidDevice::enumerateSerials(kIds, serials);
    ASSERT_EQ(serials, std::vector<std::string>{serial});
    EXPECT_EQ(hid.open(kIds, serials[0]), 0);
}

TEST_F(HidDeviceTest, ReadMessageTimesOutOnTheMonotonicClock) {
    UsbDioMessage message;
    EXPECT_EQ(hid.readMessage(message, 10), NotOpen);
    open(BoardModel::extended());
    const auto start = Clock::now();
    EXPECT_EQ(hid.readMessage(message, 10), CommTimeout);
    EXPECT_GE(elapsedMs(start), 9);
    EXPECT_LT(elapsedMs(start), 1000);
}

TEST_F(HidDeviceTest, ReadMessageVerifies) {
    auto board = open(BoardModel::extended());
    Report noPreamble = inputReport(0);
    noPreamble[0] = 0x55;
    board->sendRaw(damaged(), false);
    board->sendRaw(noPreamble, false);
    board->sendRaw(inputReport(1));
    bus().deliverNow();
    UsbDioMessage message;
    EXPECT_EQ(hid.readMessage(message, 100), MessageCrcInvalid);
    EXPECT_EQ(hid.readMessage(message, 100), MessagePreambleMissing);
    EXPECT_EQ(hid.readMessage(message, 100), 0);
    EXPECT_EQ(message[3], 1);
}

TEST_F(HidDeviceTest, DrainHandsQueuedMessagesToTheHandler) {
    auto board = open(BoardModel::extended());
    EXPECT_EQ(UsbDioHidDevice().drain(10), NotOpen);
    std::vector<uint8_t> seen;
    hid.setMessageHandler([&](UsbDioMessage& m) { seen.push_back(m[3]); });
    for (uint8_t i = 1; i <= 3; ++i) {
        board->sendRaw(inputReport(i));
    }
    bus().deliverNow();
    const auto start = Clock::now();
    EXPECT_EQ(hid.drain(50), 0);
    EXPECT_GE(elapsedMs(start), 45);
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));

    // Without a handler they are dropped.
    hid.setMessageHandler(nullptr);
    board->sendInputReports(3);
    bus().deliverNow();
    EXPECT_EQ(hid.drain(10), 0);
    UsbDioMessage message;
    EXPECT_EQ(hid.readMessage(message, 0), CommTimeout);
}

// A damaged message ends the drain; what came after it stays queued.
TEST_F(HidDeviceTest, DamagedMessageEndsTheDrain) {
    auto board = open(BoardModel::extended());
    std::vector<uint8_t> seen;
    hid.setMessageHandler([&](UsbDioMessage& m) { seen.push_back(m[3]); });
    board->sendRaw(inputReport(1));
    board->sendRaw(damaged(), false);
    board->sendRaw(inputReport(3));
    bus().deliverNow();
    EXPECT_EQ(hid.drain(50), MessageCrcInvalid);
    EXPECT_EQ(seen, std::vector<uint8_t>{1});
    UsbDioMessage message;
    EXPECT_EQ(hid.readMessage(message, 0), 0);
    EXPECT_EQ(message[3], 3);
}

// A board that never stops sending still lets the drain go after its time-out.
TEST_F(HidDeviceTest, DrainOfAChatteringBoardIsBounded) {
    auto board = open(BoardModel::extended());
    int seen = 0;
    hid.setMessageHandler([&](UsbDioMessage&) { ++seen; });
    board->setChatter(2ms);
    const auto start = Clock::now();
    EXPECT_EQ(hid.drain(50), 0);
    EXPECT_GE(elapsedMs(start), 45);
    EXPECT_LT(elapsedMs(start), 1000);
    EXPECT_GT(seen, 2);
}

// A wake ends a long drain at once, whether it comes during the wait or before it; it
// is used up by that drain, leaves queued messages to be handed over first, and never
// cuts a transaction's wait for its reply. Waits are an hour long: a lost wake hangs.
TEST_F(HidDeviceTest, WakeEndsTheWakeableDrainOnly) {
    constexpr int kHour = 3600 * 1000;
    auto board = open(BoardModel::extended());
    std::vector<uint8_t> seen;
    hid.setMessageHandler([&](UsbDioMessage& m) { seen.push_back(m[3]); });
    bool readFailed = true;

    hid.wake();  // before the drain: kept for it, and it wins over what is queued
    board->sendRaw(inputReport(1));
    board->sendRaw(inputReport(2));
    bus().deliverNow();
    EXPECT_EQ(hid.drainUntilWoken(kHour, readFailed), 0);
    EXPECT_FALSE(readFailed);
    EXPECT_TRUE(seen.empty());
    // The queued reports stay for the next drain, in order; the wake is used up.
    EXPECT_EQ(hid.drain(20), 0);
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2}));
    seen.clear();

    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        hid.wake();
    });
    EXPECT_EQ(hid.drainUntilWoken(kHour, readFailed), 0);  // during the wait
    waker.join();

    // A transaction waits for its reply, woken or not.
    hid.wake();
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = 1;
    EXPECT_EQ(hid.transact(request, reply), 0);
    EXPECT_EQ(reply.command(), 1);
    EXPECT_EQ(hid.drainUntilWoken(kHour, readFailed), 0);  // the wake is still there

    // Unplugged, the failed read is told apart from a wake.
    bus().detach("1-1");
    EXPECT_EQ(hid.drainUntilWoken(kHour, readFailed), 0);
    EXPECT_TRUE(readFailed);
    hid.close();
    hid.wake();  // closed: nothing to wake, nothing reached
}

TEST_F(HidDeviceTest, UnpluggedBoard) {
    auto board = open(BoardModel::extended());
    board->sendInputReports(1);
    bus().deliverNow();
    bus().detach("1-1");
    int seen = 0;
    hid.setMessageHandler([&](UsbDioMessage&) { ++seen; });
    EXPECT_EQ(hid.drain(10), 0);  // the queued report, then the failed read ends it
    EXPECT_EQ(seen, 1);
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = 1;
    EXPECT_EQ(hid.transact(request, reply), CommTimeout);
}

TEST_F(HidDeviceTest, ProductString) {
    EXPECT_EQ(hid.getProductString(), "");
    auto board = BoardModel::extended();
    board->setProductString(std::string(70, 'x'));
    open(board);
    EXPECT_EQ(hid.getProductString(), std::string(64, 'x'));
    bus().setStringsReadable("1-1", false);
    EXPECT_EQ(hid.getProductString(), "");
}

struct SerialCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> boards;  // port, serial
    std::vector<std::string> before;
    std::vector<std::string> expected;
};

class EnumerateSerials : public LinkTest, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(EnumerateSerials, OncePerBoardInPortOrder) {
    for (const auto& [port, serial] : GetParam().boards) {
        plug(port, BoardModel::extended(), serial);
    }
    std::vector<std::string> serials = GetParam().before;
    EXPECT_EQ(UsbDioHidDevice::enumerateSerials(kIds, serials), 0);
    EXPECT_EQ(serials, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnumerateSerials,
    ::testing::Values(SerialCase{"HubPorts", {{"1-1.4", "D"}, {"1-1.2", "B"}}, {}, {"B", "D"}},
                      SerialCase{
                          "TextOrder", {{"1-2", "two"}, {"1-10", "ten"}}, {}, {"ten", "two"}},
                      SerialCase{"Known", {{"1-1", "A"}, {"1-3", "C"}}, {"C"}, {"C", "A"}},
                      SerialCase{"SameSerialTwice", {{"1-1", "A"}, {"1-3", "A"}}, {}, {"A"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(HidDeviceTest, EnumerationSortsAcrossIdsAndSkipsUnreadableBoards) {
    plug("1-3", BoardModel::basic(), "basic");
    plug("1-1", BoardModel::poe(), "poe");
    auto twoInterfaces = BoardModel::extended();
    auto identity = twoInterfaces->identity();
    identity.serial = "ext";
    bus().attach("1-2", twoInterfaces, identity, 2);
    plug("1-4", BoardModel::extended(), "mute");
    bus().setStringsReadable("1-4", false);
    auto stranger = BoardModel::extended();
    stranger->setProductId(0x1234);
    plug("1-0", stranger, "other");

    std::vector<std::string> serials;
    UsbDioHidDevice::enumerateSerials(kIds, serials);
    EXPECT_EQ(serials, (std::vector<std::string>{"poe", "ext", "basic"}));
}

// A write that lost bytes on the way is a failed attempt, also when only the last byte
// is missing; the board's answer to the cut report is not taken for anything.
class ShortWrite : public LinkTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(ShortWrite, IsACommunicationFailure) {
    auto board = open(BoardModel::extended());
    bus().setShortWrites("1-1", 1, GetParam());
    UsbDioMessage request;
    UsbDioMessage reply;
    request[1] = 1;
    EXPECT_EQ(hid.transact(request, reply), CommTimeout);
    ASSERT_EQ(board->received().size(), 1u);
    EXPECT_EQ(hid.transact(request, reply), 0);
    EXPECT_EQ(reply[1], 1);
    EXPECT_EQ(reply.status(), 0);
    EXPECT_EQ(board->received().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(LostBytes, ShortWrite, ::testing::Values(1u, 2u, 64u),
                         [](const auto& p) { return "Lost" + std::to_string(p.param); });

}  // namespace
}  // namespace korvel::test
