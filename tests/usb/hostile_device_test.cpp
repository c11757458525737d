// Broken and hostile devices on a real USB stack: a gadget that sends reports of the wrong
// length, floods, stalls its endpoint or gives a serial full of control characters, against
// the real HID layer and the real korvel.so. Nothing crashes or hangs, the other board goes
// on, the host's documents stay well-formed and its log lines free of control bytes.
//
// The flood lasts KORVEL_FLOOD_SECONDS (default 5; scripts/long-runs gives 60) and prints
// the reports the host took, the process's CPU share and its resident memory sampled; the
// flooding board is pulled out KORVEL_UNPLUG_CYCLES times (default 10; long runs: 100).
#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "link/board_ids.h"
#include "link/usb_dio_message.h"
#include "plugin_on_usb.h"
#include "support/process_counts.h"
#include "support/wait_until.h"
#include "usb_rig.h"

namespace korvel::usbrig {
namespace {

using Clock = std::chrono::steady_clock;
using test::cpuSeconds;
using test::entriesOf;
using test::residentKiB;

constexpr int kGenerousMs = 10000;

// Reads until a report of the board's own (64 bytes with a valid check byte) answers
// command 1; other reports are skipped.
bool answersInfoRequest(usbhid::hid_device* device) {
    const auto report = infoRequest();
    if (usbhid::hid_write(device, report.data(), report.size()) != 65) {
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(kGenerousMs);
    while (Clock::now() < deadline) {
        UsbDioMessage reply;
        const int n = usbhid::hid_read_timeout(device, reply.data(), kMessageSize, 1000);
        if (n < 0) {
            return false;
        }
        if (n == 64 && reply.verify() == 0 && reply.command() == 1) {
            return true;
        }
    }
    return false;
}

class HostileBoard : public OpenedBoard {};

TEST_F(HostileBoard, ReportsOfWrongLengthsArriveAsTheyCameAndTheBoardGoesOn) {
    for (const char* line : {"raw 0", "raw 1", "raw 63", "raw 64"}) {
        ASSERT_EQ(board_.command(line), "ok") << line;
    }
    // A zero-length packet carries no report; the others come in order with their lengths.
    std::vector<int> lengths;
    unsigned char buffer[256];
    while (lengths.size() < 3) {
        const int n = usbhid::hid_read_timeout(device_, buffer, sizeof buffer, kGenerousMs);
        ASSERT_GT(n, 0);
        lengths.push_back(n);
    }
    EXPECT_EQ(lengths, (std::vector<int>{1, 63, 64}));
    EXPECT_TRUE(answersInfoRequest(device_));
}

TEST_F(HostileBoard, AWakeEndsALongWakeableReadAndIsUsedUpByThatRead) {
    unsigned char buffer[kMessageSize];
    std::thread waker([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        usbhid::hid_wake(device_);
    });
    const auto start = Clock::now();
    EXPECT_EQ(usbhid::hid_read_wakeable(device_, buffer, sizeof buffer, 60000), 0);
    const long took = msSince(start);
    waker.join();
    EXPECT_LT(took, 5000) << "the wake came after 100 ms";
    // Used up: the next wakeable read waits its whole time.
    const auto again = Clock::now();
    EXPECT_EQ(usbhid::hid_read_wakeable(device_, buffer, sizeof buffer, 300), 0);
    EXPECT_GE(msSince(again), 300);
}

TEST_F(HostileBoard, AStalledEndpointEndsReadsAndTheNextOpenTalksToTheBoardAgain) {
    ASSERT_EQ(board_.command("stall"), "ok");
    unsigned char buffer[kMessageSize];
    // The read fails once the stall ends the input chain (a request makes the host poll).
    const auto report = infoRequest();
    usbhid::hid_write(device_, report.data(), report.size());
    int n = 0;
    const auto start = Clock::now();
    while ((n = usbhid::hid_read_timeout(device_, buffer, sizeof buffer, 1000)) >= 0 &&
           msSince(start) < kGenerousMs) {
    }
    EXPECT_EQ(n, -1);
    usbhid::hid_close(device_);
    device_ = usbhid::hid_open_path(path_.c_str(), nullptr);
    ASSERT_NE(device_, nullptr);
    EXPECT_TRUE(answersInfoRequest(device_)) << "the halt is still set";
}

// Arrival notices of one watch, counted.
std::atomic<int> g_arrivals{0};
void countArrival() {
    ++g_arrivals;
}

TEST(HostileBoardWatch, TheSameBoardPluggedTwiceUnderOneWatchIsAnnouncedEachTime) {
    Gadget board(boardB());
    board.unplug();
    ASSERT_TRUE(waitGone(board.setup().serial));
    const uint16_t products[] = {kPoeBoardProductId};
    ASSERT_EQ(usbhid::hid_watch_arrivals(kBoardVendorId, products, 1, countArrival), 0);
    for (int plug = 1; plug <= 2; ++plug) {
        board.plug();
        ASSERT_TRUE(waitListed(board.setup().serial));
        test::waitUntil([&] { return g_arrivals.load() >= plug; }, std::chrono::seconds(60),
                        std::chrono::milliseconds(10));
        EXPECT_EQ(g_arrivals.load(), plug);
        board.unplug();
        ASSERT_TRUE(waitGone(board.setup().serial));
    }
    usbhid::hid_unwatch_arrivals();
}

// --- the real plug-in ---

int floodSeconds() {
    const char* text = std::getenv("KORVEL_FLOOD_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 5;
}

bool hasControlByte(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

class HostilePlugin : public PluginOnUsb {
  protected:
    // Every document strictly well-formed, every log line without control bytes (but the
    // line feed that ends it).
    void expectCleanOutput() {
        for (const auto& record : recorder_.requests()) {
            if (record.isDocument()) {
                tinyxml2::XMLDocument document;
                EXPECT_EQ(document.Parse(record.data.c_str(), record.data.size()),
                          tinyxml2::XML_SUCCESS)
                    << record.data;
            } else if (record.isLogText()) {
                std::string line = record.text();
                if (!line.empty() && line.back() == '\n') {
                    line.pop_back();
                }
                EXPECT_FALSE(hasControlByte(line)) << line;
            }
        }
    }
    // Every log line so far, for a failure's message.
    std::string logText() const {
        std::string text;
        for (const auto& record : recorder_.logLines()) {
            text += record.text();
        }
        return text;
    }
    // Close and Unload, which must not hang on a misbehaving board.
    void expectPromptShutDown() {
        const auto start = Clock::now();
        host_->close();
        host_->joinBlockingCalls();
        host_->unload();
        EXPECT_LT(msSince(start), 2000) << "Close and Unload";
    }
};

TEST_F(HostilePlugin, AFloodingBoardStaysBoundedAndTheOtherBoardKeepsDelivering) {
    Gadget& flooding = plugIn(boardA());
    Gadget& sound = plugIn(boardB());
    startAndSettle();
    const int seconds = floodSeconds();
    const unsigned sentBefore = flooding.sent();
    ASSERT_EQ(flooding.command("flood 10000 " + std::to_string(seconds)), "ok");
    const auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    std::vector<long> resident;
    bool level = true;  // raw, at rest
    int changes = 0;
    int delivered = 0;
    while (msSince(start) < seconds * 1000L) {
        resident.push_back(residentKiB());
        level = !level;
        ++changes;
        skipToNow();  // before the change: its document may come before the gadget's answer
        ASSERT_TRUE(sound.setInput(1, level));
        delivered += waitForDocument("<Device Number=\"2\"><Trigger><Input Number=\"1\" Alarm=\"" +
                                         std::string(level ? "0" : "1") + "\"",
                                     nullptr, std::chrono::seconds(10))
                         ? 1
                         : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = static_cast<double>(msSince(start)) / 1000.0;
    flooding.command("outputs");  // reads the gadget's counts up to now
    const unsigned taken = flooding.sent() - sentBefore;
    EXPECT_EQ(delivered, changes) << "the sound board's events during the flood";
    // Flat: after the first second nothing grows by more than a little.
    const size_t settled = std::min<size_t>(resident.size() - 1, 4);
    const long growth =
        *std::max_element(resident.begin() + static_cast<long>(settled), resident.end()) -
        resident[settled];
    // AddressSanitizer keeps freed blocks in its quarantine (up to 256 MiB), so there the
    // resident size grows with every report handled, bounded queue or not.
#if defined(__SANITIZE_ADDRESS__)
    constexpr long kGrowthBound = 64 * 1024;
#else
    constexpr long kGrowthBound = 4096;
#endif
    EXPECT_LT(growth, kGrowthBound) << "KiB grown over the flood";
    std::printf(
        "flood: %u reports taken in %.1f s (%.0f/s), process CPU %.1f %% of a core, "
        "resident %ld..%ld KiB (%zu samples)\n",
        taken, wall, taken / wall, 100.0 * cpu / wall,
        *std::min_element(resident.begin(), resident.end()),
        *std::max_element(resident.begin(), resident.end()), resident.size());
    expectCleanOutput();
    expectPromptShutDown();
}

TEST_F(HostilePlugin, ReportsOfWrongLengthsAndAStallNeverTakeTheOtherBoardDown) {
    Gadget& hostile = plugIn(boardA());
    Gadget& sound = plugIn(boardB());
    startAndSettle();
    for (const char* line : {"raw 0", "raw 1", "raw 63", "raw 64", "raw 1", "raw 63"}) {
        ASSERT_EQ(hostile.command(line), "ok") << line;
    }
    ASSERT_EQ(hostile.command("stall"), "ok");
    ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
    // The board is opened again by the quick passes, its halt cleared, and it works.
    ASSERT_TRUE(waitForLog("opened successfully"));
    skipToNow();
    ASSERT_TRUE(hostile.setInput(2, false));
    EXPECT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"2\" Alarm=\"1\""));
    ASSERT_TRUE(sound.setInput(1, false));
    EXPECT_TRUE(waitForDocument("<Device Number=\"2\"><Trigger><Input Number=\"1\" Alarm=\"1\""));
    expectCleanOutput();
    expectPromptShutDown();
}

TEST_F(HostilePlugin, ASerialOfControlCharactersReachesNeitherLogNorDocumentsRaw) {
    BoardSetup setup = boardB();
    // 126 characters, the most a string descriptor holds, with escapes, a line break, XML.
    std::string serial = "\x1b[2K\r\x1b[1AForged\tline\n<a>&\"'";
    while (serial.size() < 126) {
        serial.push_back(static_cast<char>('A' + serial.size() % 26));
    }
    setup.serial = serial;
    plugIn(boardA());
    Gadget& hostile = plugIn(setup);
    startAndSettle();
    // Its thread's first documents, and the status report that names it, may all be in
    // before the settling wait is over: a change made now shows that it works.
    ASSERT_TRUE(hostile.setInput(1, false));
    EXPECT_TRUE(waitForDocument("<Device Number=\"2\"><Trigger><Input Number=\"1\" Alarm=\"1\""));
    expectCleanOutput();
    expectPromptShutDown();
}

int unplugCycles() {
    const char* text = std::getenv("KORVEL_UNPLUG_CYCLES");
    const int cycles = text != nullptr ? std::atoi(text) : 0;
    return cycles > 0 ? cycles : 10;
}

TEST_F(HostilePlugin, UnplugsInTheMiddleOfAFloodLeaveNothingBehind) {
    Gadget& flooding = plugIn(boardA());
    Gadget& sound = plugIn(boardB());
    startAndSettle();
    ASSERT_EQ(flooding.command("flood 10000 3600"), "ok");
    // Both boards at work, their threads running: an input change of each reaches the host.
    bool level = true;
    auto bothDeliver = [&] {
        level = !level;
        const std::string alarm = level ? "0" : "1";
        skipToNow();
        ASSERT_TRUE(flooding.setInput(2, level));
        EXPECT_TRUE(
            waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"2\" Alarm=\"" + alarm));
        skipToNow();
        ASSERT_TRUE(sound.setInput(1, level));
        EXPECT_TRUE(
            waitForDocument("<Device Number=\"2\"><Trigger><Input Number=\"1\" Alarm=\"" + alarm));
    };
    size_t descriptors = 0;
    size_t threads = 0;
    const int cycles = unplugCycles();
    for (int cycle = 0; cycle <= cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        if (cycle == 1) {  // the first cycle may start what later ones reuse
            bothDeliver();
            descriptors = entriesOf("/proc/self/fd");
            threads = entriesOf("/proc/self/task");
        }
        skipToNow();
        flooding.unplug();  // transfers are on their way all the time
        ASSERT_TRUE(waitForLog("UsbDio 1 error -103"));
        ASSERT_TRUE(waitGone(flooding.setup().serial));
        flooding.plug();
        ASSERT_TRUE(waitForLog("usbdio KV-A-0001 opened successfully"));
    }
    bothDeliver();
    // The thread of the board's last life may still be on its way out; one that stays is
    // a leak.
    EXPECT_TRUE(korvel::test::waitUntil(
        [&] {
            return entriesOf("/proc/self/fd") == descriptors &&
                   entriesOf("/proc/self/task") == threads;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(20)));
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors) << "descriptors";
    EXPECT_EQ(entriesOf("/proc/self/task"), threads) << "threads";
    std::printf("%d unplugs in the middle of a flood\n", cycles);
    expectCleanOutput();
    expectPromptShutDown();
}

// A device with the board's ids and serial but not the board's descriptors: it is never
// opened, the reason is logged once with its serial, and the board beside it works.
struct Shaped {
    const char* shape;
    const char* logged;  // a part of the line that tells why; empty: nothing to tell
};

class HostileShape : public HostilePlugin, public ::testing::WithParamInterface<Shaped> {};

TEST_P(HostileShape, IsRefusedWithALineAndTheOtherBoardGoesOn) {
    BoardSetup setup = boardB();
    setup.shape = GetParam().shape;
    plugIn(boardA());
    plugIn(setup);
    startLikeServer();
    ASSERT_TRUE(waitForDocument("<Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number"));
    if (*GetParam().logged != '\0') {
        from_ = 0;  // told in the first pass, before the first status report
        EXPECT_TRUE(waitForLog(GetParam().logged, std::chrono::seconds(30))) << logText();
        EXPECT_NE(logText().find("cannot be opened: Protocol error"), std::string::npos)
            << "what the device did: " << logText();
    }
    skipToNow();
    Gadget& board = *gadgets_.front();
    ASSERT_TRUE(board.setInput(2, false));
    EXPECT_TRUE(waitForDocument("<Device Number=\"1\"><Trigger><Input Number=\"2\" Alarm=\"1\""));
    size_t lines = 0;
    for (const auto& record : recorder_.requests()) {
        lines += record.isLogText() && record.text().find("KV-B-0002") != std::string::npos;
    }
    EXPECT_LE(lines, 2u) << "lines naming the broken device";
    expectCleanOutput();
    expectPromptShutDown();
}

INSTANTIATE_TEST_SUITE_P(Descriptors, HostileShape,
                         ::testing::Values(Shaped{"vendor", ""}, Shaped{"bulk", "KV-B-0002"},
                                           Shaped{"two", "KV-B-0002"}),
                         [](const auto& test) { return std::string(test.param.shape); });

}  // namespace
}  // namespace korvel::usbrig
