// Every kind of board fault on the guest's real USB stack, through the real korvel.so:
// for each, the log line with its result code, the status report the host gets, the board
// opened again by itself once the fault ends, the outputs as their holds say (also holds
// given and released while it was away) and an input change reaching the host. The cases
// are those of the simulated table (tests/support/board_faults.h); each runs on a gadget
// board of its own (its own UDC), side by side with the others of its group in one
// plug-in, since every wait is slow under emulation.
//
// How a board comes back is the plug-in's own: a time-out or a damaged reply brings the
// quick passes, which go on while any board waits to be opened again, a board back on
// the bus its arrival notice. A board that stopped on a status of its own waits for the
// next pass: one another board brings, or the detection timer's 300 s. In the status group, as on a
// recorder whose host feeds the watchdogs, its watchdog (no longer fed once it failed) restarts it
// 35 s after the last watchdog answer, and it comes back on the bus. Those 35 s pass on the
// board's own clock, moved ahead once the fault ends: over USB the plug-in sees the same
// restart, without the test waiting for it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link/board_ids.h"
#include "plugin_on_usb.h"
#include "support/board_faults.h"
#include "support/wait_until.h"
#include "usb_rig.h"

namespace korvel::usbrig {
namespace {

using host::testing::nowSeconds;
using host::testing::outputOrder;
using host::testing::withoutTimes;
using test::BoardFault;
using test::BoardFaultCase;
using test::ComesBack;
using Clock = std::chrono::steady_clock;

// The detection timer's period and some: the latest a stopped board is tried again.
constexpr std::chrono::milliseconds kTimerPass = std::chrono::seconds(330);
// The time-out the plug-in gives a board's watchdog on the host's watchdog answer.
constexpr int kWatchdogSeconds = 35;

// One case as it runs: its board, the number the plug-in gave it, a process holding it.
struct CaseRun {
    Gadget& board;
    int number;
    std::unique_ptr<Child> holder;
};

void expectOk(CaseRun& run, const std::string& command) {
    EXPECT_EQ(run.board.command(command), "ok") << command;
}

// Out and back in on its own port; the plug-in sees it leave before it comes back.
void replug(CaseRun& run) {
    run.board.unplug();
    EXPECT_TRUE(waitGone(run.board.setup().serial));
    run.board.plug();
}

// Until the board has taken `count` more requests (generously bounded): the fault has been
// met by that many exchanges.
void awaitRequests(CaseRun& run, int count) {
    std::string last = run.board.command("lastrequest");
    int seen = 0;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            const std::string now = run.board.command("lastrequest");
            seen += now != last ? 1 : 0;
            last = now;
            return seen >= count;
        },
        60s, 20ms))
        << "the board got " << seen << " of " << count << " requests";
}

void startFault(const BoardFaultCase& c, CaseRun& run) {
    switch (c.fault) {
        case BoardFault::Silence:
            expectOk(run, "fault silence");
            break;
        case BoardFault::LateReplies:
            expectOk(run, "fault late " + std::to_string(c.value));
            break;
        case BoardFault::BadCheckByte:
            expectOk(run, "fault badcheck");
            break;
        case BoardFault::MissingPreamble:
            expectOk(run, "fault preamble");
            break;
        case BoardFault::Status:
            expectOk(run, "fault status " + std::to_string(c.value));
            break;
        case BoardFault::BadBlockCrc:
            expectOk(run, "blockcrc broken");
            replug(run);
            break;
        case BoardFault::HeldElsewhere:
            run.board.unplug();
            EXPECT_TRUE(waitGone(run.board.setup().serial));
            run.holder = std::make_unique<Child>(
                std::vector<std::string>{"hold-serial", run.board.setup().serial});
            run.board.plug();
            EXPECT_EQ(run.holder->readLine(60s), std::optional<std::string>("error 0"))
                << "the holder opens the board before the plug-in";
            break;
        case BoardFault::UnplugInATransaction: {
            // The next reply comes late; the board goes while the plug-in waits for it.
            const auto asked = Clock::now();
            expectOk(run, "fault late 3000");
            const long long after =
                std::chrono::duration_cast<std::chrono::nanoseconds>(asked.time_since_epoch())
                    .count();
            long long last = 0;
            // Each look is a round trip to the gadget.
            test::waitUntil(
                [&] {
                    std::sscanf(run.board.command("lastrequest").c_str(), "lastrequest %lld",
                                &last);
                    return last > after;
                },
                30s, 0ms);
            EXPECT_GT(last, after) << "no request while the reply was late";
            run.board.unplug();
            break;
        }
        case BoardFault::ChatteringInput:
            // Among reports of input window 0 every 5 ms.
            expectOk(run, "chatter 5");
            for (int i = 0; i < 200; ++i) {
                expectOk(run, std::string("input 6 ") + (i % 2 != 0 ? "1" : "0"));
            }
            break;
        case BoardFault::BurstOfReports:
            // Under emulation, 500 reports at once once left a reply later than every
            // attempt (ASan, two guests at once); 100 are still far more than a board sends
            // unasked.
            expectOk(run, "burst 100");
            break;
    }
    if (c.exchanges > 0) {
        awaitRequests(run, c.exchanges);
    }
}

void endFault(const BoardFaultCase& c, CaseRun& run) {
    switch (c.fault) {
        case BoardFault::Silence:
        case BoardFault::LateReplies:
        case BoardFault::BadCheckByte:
        case BoardFault::MissingPreamble:
        case BoardFault::Status:
            expectOk(run, "fault clear");
            break;
        case BoardFault::BadBlockCrc:
            expectOk(run, "blockcrc ok");
            break;
        case BoardFault::HeldElsewhere:
            run.holder.reset();  // closes it
            break;
        case BoardFault::UnplugInATransaction:
            expectOk(run, "fault clear");
            run.board.plug();
            break;
        case BoardFault::ChatteringInput:
            expectOk(run, "chatter 0");
            break;
        case BoardFault::BurstOfReports:
            break;
    }
}

// One group of cases, which share one plug-in: the representative cases, or the others
// that come back in one way.
std::vector<BoardFaultCase> group(bool representative, std::optional<ComesBack> back) {
    std::vector<BoardFaultCase> cases;
    for (const BoardFaultCase& c : test::boardFaultCases(test::Rig::Usb)) {
        if (c.representative == representative && (!back || c.back == *back)) {
            cases.push_back(c);
        }
    }
    return cases;
}

// `text` holds the pieces of `pattern` between its '*'s, in order.
bool matches(const std::string& text, const std::string& pattern) {
    size_t at = 0;
    size_t piece = 0;
    for (;;) {
        const size_t star = pattern.find('*', piece);
        const std::string part = pattern.substr(piece, star - piece);
        at = text.find(part, at);
        if (at == std::string::npos) {
            return false;
        }
        at += part.size();
        if (star == std::string::npos) {
            return true;
        }
        piece = star + 1;
    }
}

// Ends a group's faults together, right after a discovery pass that failed on them: the
// worst moment, a whole step of the back-off before the next pass. The passes that open
// some of the boards must not end the back-off for the others.
class EndTogether final {
  public:
    explicit EndTogether(size_t cases) : waiting_(cases) {}
    // A case has seen its fault; returns once it may end it.
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        --waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitAll(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return waiting_ == 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t waiting_;
    bool open_ = false;
};

class FaultsOnUsb : public PluginOnUsb {
  protected:
    // Boards for the cases, Open, outputs set as holds say; then every case at once.
    void runSideBySide(const std::vector<BoardFaultCase>& cases, bool feedWatchdogs) {
        const auto began = Clock::now();
        for (size_t i = 0; i < cases.size(); ++i) {
            plugIn(sideBySide('F', static_cast<int>(i)));
        }
        const auto plugged = Clock::now();
        startAndSettle();
        const std::map<std::string, int> numbers = numbersBySerial();
        for (const auto& gadget : gadgets_) {
            const auto it = numbers.find(gadget->setup().serial);
            ASSERT_NE(it, numbers.end()) << gadget->setup().serial << " has no number";
            runs_.push_back(CaseRun{*gadget, it->second, nullptr});
        }
        if (feedWatchdogs) {
            // One answer: each board's watchdog runs 35 s from the exchange that takes it.
            host_->writeWatchdogAnswer();
        }
        for (const CaseRun& run : runs_) {
            // Output 1 held on by an action, output 2 switched on and released again, output
            // 3 held on until the fault.
            host_->write(outputOrder(run.number, 1, 1, 7, nowSeconds(), 0));
            host_->write(outputOrder(run.number, 2, 1, 8, nowSeconds(), 0));
            host_->write(outputOrder(run.number, 2, 0, 8, nowSeconds(), 0));
            host_->write(outputOrder(run.number, 3, 1, 9, nowSeconds(), 0));
        }
        for (CaseRun& run : runs_) {
            if (!outputsBecome(run, "outputs 1 0 1 0")) {
                for (const std::string& line : host::testing::logTexts(recorder_)) {
                    ADD_FAILURE() << "logged: " << line;
                }
                std::ifstream ini(kIniFile);
                ADD_FAILURE() << "INI: " << std::string(std::istreambuf_iterator<char>(ini), {});
                FAIL() << run.board.setup().serial << " number " << run.number;
            }
        }
        skipToNow();
        const auto settled = Clock::now();

        EndTogether ending(cases.size());
        std::vector<std::thread> threads;
        std::vector<double> seconds(cases.size());
        for (size_t i = 0; i < cases.size(); ++i) {
            threads.emplace_back([&, i] {
                runCase(cases[i], runs_[i], ending, feedWatchdogs);
                seconds[i] = std::chrono::duration<double>(Clock::now() - settled).count();
            });
        }
        // Ends come right after a pass (an open that failed), when the next one is a
        // second or more away.
        const bool seen = ending.waitAll(kSlow);
        EXPECT_TRUE(seen) << "not every fault was seen";
        if (seen && faultsBringPasses(cases)) {
            uint64_t from = recorder_.nextSequence();
            EXPECT_TRUE(waitForRecord(
                recorder_, from,
                [](const HostRequestRecord& r) {
                    return r.isLogText() &&
                           (r.text().find("usbdio error ") == 0 ||
                            r.text().find("opens but its start-up fails") != std::string::npos);
                },
                nullptr, kSlow));
        }
        ending.release();
        for (std::thread& t : threads) {
            t.join();
        }
        std::printf("boards plugged in %.1f s, opened and set %.1f s\n",
                    std::chrono::duration<double>(plugged - began).count(),
                    std::chrono::duration<double>(settled - plugged).count());
        for (size_t i = 0; i < cases.size(); ++i) {
            std::printf("%-40s fault to input after recovery: %.1f s\n", cases[i].name.c_str(),
                        seconds[i]);
        }
    }

  private:
    static bool faultsBringPasses(const std::vector<BoardFaultCase>& cases) {
        for (const BoardFaultCase& c : cases) {
            if (c.back == ComesBack::QuickPasses) {
                return true;
            }
        }
        return false;
    }

    // Raw levels of the board's outputs (raw 0: switched on) become these.
    bool outputsBecome(CaseRun& run, const std::string& levels) {
        std::string answer;
        test::waitUntil(
            [&] {
                answer = run.board.command("outputs");
                return answer == levels;
            },
            kSlow, 50ms);
        EXPECT_EQ(answer, levels) << run.board.setup().serial;
        return answer == levels;
    }

    bool logged(uint64_t from, const std::string& pattern,
                std::chrono::milliseconds limit = kSlow) {
        return waitForRecord(
            recorder_, from,
            [&pattern](const HostRequestRecord& r) {
                return r.isLogText() && matches(r.text(), pattern);
            },
            nullptr, limit);
    }
    bool documented(uint64_t from, const std::string& part, HostRequestRecord* found = nullptr) {
        return waitForRecord(
            recorder_, from,
            [&part](const HostRequestRecord& r) {
                return r.isDocument() && withoutTimes(r.data).find(part) != std::string::npos;
            },
            found, kSlow);
    }

    void runCase(const BoardFaultCase& c, CaseRun& run, EndTogether& ending,
                 bool restartedByWatchdog) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(run.number);
        const std::string serial = run.board.setup().serial;
        const uint64_t faulted = recorder_.nextSequence();
        startFault(c, run);
        if (!c.log.empty()) {
            const std::string line = test::expectedLog(c, run.number, serial, "*");
            EXPECT_TRUE(logged(faulted, line)) << "log line " << line;
        }
        if (!c.message.empty()) {
            // The device status when the report is built: the fault while the thread ends,
            // the stopped thread once it has ended.
            HostRequestRecord report;
            const std::string failed =
                "<Device Number=\"" + n + "\" Time=\"*\" MilliSeconds=\"*\" Fail=\"1\" Message=\"";
            const bool reported = documented(faulted, failed, &report);
            EXPECT_TRUE(reported) << "no failed report";
            if (!reported) {
                ending.arrive();
                return;
            }
            const std::string text = withoutTimes(report.data);
            EXPECT_TRUE(text.find(failed + c.message + "\"") != std::string::npos ||
                        text.find(failed + "API thread has stopped running\"") != std::string::npos)
                << text;
        }
        // While the fault lasts the host releases output 3 and gives output 0 a hold: the
        // board must come back with them as their holds say.
        host_->write(outputOrder(run.number, 3, 0, 9, nowSeconds(), 0));
        host_->write(outputOrder(run.number, 0, 1, 10, nowSeconds(), 0));
        ending.arrive();
        const uint64_t ended = recorder_.nextSequence();
        endFault(c, run);
        if (restartedByWatchdog) {
            // Armed before the fault and not fed since: it runs out at once.
            expectOk(run, "clock " + std::to_string(kWatchdogSeconds));
        }
        if (c.back != ComesBack::StaysAtWork) {
            // Back by itself within a step of the back-off; a board stopped on a status of
            // its own may wait for the detection timer's 300 s pass.
            EXPECT_TRUE(logged(ended, "usbdio " + serial + " opened successfully", kTimerPass));
            EXPECT_TRUE(documented(ended, working(run.number))) << "the board back at work";
            if (restartedByWatchdog) {
                // Its information reply tells of the restart.
                EXPECT_TRUE(logged(ended, "UsbDio " + n + " error -14 Watchdog reset occured"));
            }
        } else {
            // Still at work, and no error of its own was logged meanwhile.
            uint64_t from = faulted;
            HostRequestRecord error;
            EXPECT_FALSE(waitForRecord(
                recorder_, from,
                [&n](const HostRequestRecord& r) {
                    return r.isLogText() && r.text().find("UsbDio " + n + " error") == 0;
                },
                &error, 0ms))
                << error.text();
        }
        EXPECT_TRUE(outputsBecome(run, "outputs 0 0 1 1"))
            << "the held outputs on, the released off";
        if (restartedByWatchdog) {
            EXPECT_GE(run.board.resets(), 1u) << "back on the bus after its watchdog ran out";
        }
        const uint64_t changed = recorder_.nextSequence();
        EXPECT_TRUE(run.board.setInput(5, false));
        EXPECT_TRUE(documented(
            changed, "<Device Number=\"" + n + "\"><Trigger><Input Number=\"5\" Alarm=\"1\""))
            << "an input change gets through";
    }

    std::vector<CaseRun> runs_;
};

// Runs on every build; the other groups only on the plain one (vm/run-usb-tests.sh leaves
// them out of the sanitizer builds). Stopped boards of its statuses are opened again by the
// passes the others bring, as on a recorder where any board's time-out brings them.
TEST_F(FaultsOnUsb, RepresentativeFaultsAreLoggedReportedAndOverWhenTheyEnd) {
    runSideBySide(group(true, std::nullopt), false);
}

class FaultsOnUsbFull : public FaultsOnUsb {};

TEST_F(FaultsOnUsbFull, LateDamagedRefusedAndBusyBoardsComeBackByThemselves) {
    runSideBySide(group(false, ComesBack::QuickPasses), false);
}

// A group of their own, since none of them may fail at all.
TEST_F(FaultsOnUsbFull, LateChatteringAndBurstingBoardsStayAtWork) {
    runSideBySide(group(false, ComesBack::StaysAtWork), false);
}

// Ten boards side by side, each on a UDC of its own.
TEST_F(FaultsOnUsbFull, StatusesOfTheBoardStopItUntilItsWatchdogRestartsIt) {
    runSideBySide(group(false, ComesBack::NextPass), true);
}

}  // namespace
}  // namespace korvel::usbrig
