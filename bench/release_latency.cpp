// Release latency through the real plug-in: korvel-sim.so under the host stand-in, one
// extended board on the simulated bus. The host holds an output on, then ends the action
// with a release time 20 to 300 ms ahead, at a random phase; measured are the release
// time -> the board's state exchange that switches the output off, and -> the "off"
// output event document at the host. Negative figures would be releases before their
// time.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "boardsim/board_model.h"
#include "plugin_host.h"
#include "service_recorder.h"
#include "simbus/sim_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::host::HostRequestRecord;
using korvel::host::HostServiceRecorder;
using korvel::host::PluginHost;

constexpr int kSamples = 200;
// Output 1 of the extended model: bit 9 of the state report (8 inputs, then the relay).
constexpr size_t kOutputByte = 1;
// Bit 9 counted from 0 is byte 9 / 8 = 1, bit 9 % 8 = 1, hence the mask 1 << 1 = 0x02.
constexpr uint8_t kOutputBit = 0x02;

// Orders carry wall-clock times, so release times are made from this clock; intervals are measured
// on the steady clock, which a clock adjustment cannot move.
int64_t wallUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t wallMs() {
    return wallUs() / 1000;
}

// The time is split into whole seconds and a remainder without zero padding: 1700000000005 ms
// gives Time 1700000000 and Milliseconds 5. Alarm 1 switches the output on for an action, alarm 0
// with the same action number releases it at the given time.
std::string order(int alarm, int action, int64_t atMs) {
    return "<Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Output Number=\"1\" "
           "Time=\"" +
           std::to_string(atMs / 1000) + "\" Milliseconds=\"" + std::to_string(atMs % 1000) +
           "\" Alarm=\"" + std::to_string(alarm) + "\" Action=\"" + std::to_string(action) +
           "\"/></Trigger></Device></Devices></Kalo>";
}

// The first write exchange after `since` that leaves output 1 at the level; polls the model.
bool waitForWrite(const boardsim::BoardModel& board, Clock::time_point since, bool rest,
                  Clock::time_point& when) {
    // Gives up after five seconds and returns false, leaving `when` untouched.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        for (const boardsim::StateExchange& e : board.stateExchanges()) {
            // A set bit means the output is at rest, so rest = false waits for on and rest = true
            // for off. The size check must come before the window is indexed.
            if (e.when >= since && e.write && e.offset == 0 && e.window.size() > kOutputByte &&
                ((e.window[kOutputByte] & kOutputBit) != 0) == rest) {
                // The exchange's own time is used, so the 200 us polling step adds nothing to the
                // figure.
                when = e.when;
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// Sorts its own copy. Needs at least one sample, since size() - 1 would wrap on an empty vector.
// With 200 samples the p99 is index 0.99 * 199 = 197.01, cut to 197.
void print(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
    };
    std::printf("%-34s n=%zu min %7.2f  median %7.2f  p90 %7.2f  p99 %7.2f  max %7.2f ms\n", what,
                v.size(), v.front(), at(0.5), at(0.9), at(0.99), v.back());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string plugin = argc > 1 ? argv[1] : KORVEL_SIM_PLUGIN_PATH;
    const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("korvel-%%%%%%");
    boost::filesystem::create_directories(dir);
    if (::chdir(dir.c_str()) != 0) {
        std::perror("chdir");
        return 1;
    }
    auto board = boardsim::BoardModel::extended();
    board->setSerial("SIM-X1");
    simbus::SimBus::instance().attach("1-1", board);

    HostServiceRecorder recorder;
    std::vector<double> toBoard;
    std::vector<double> toHost;
    {
        PluginHost host(plugin, recorder);
        host.load();
        host.open();
        host.startEventLoop();
        host.startRead();
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> ahead(20, 300);
        for (int i = 0; i < kSamples; ++i) {
            const Clock::time_point onAt = Clock::now();
            host.write(order(1, 100 + i, wallMs()));
            Clock::time_point when;
            if (!waitForWrite(*board, onAt, false, when)) {
                std::fprintf(stderr, "output never went on\n");
                return 1;
            }
            const uint64_t from = recorder.nextSequence();
            const Clock::time_point steady0 = Clock::now();
            const int64_t wall0 = wallUs();
            const int64_t release = wall0 / 1000 + ahead(random);
            const Clock::time_point due =
                steady0 + std::chrono::microseconds(release * 1000 - wall0);
            host.write(order(0, 100 + i, release));
            if (!waitForWrite(*board, steady0, true, when)) {
                std::fprintf(stderr, "output never went off\n");
                return 1;
            }
            HostRequestRecord off;
            if (!recorder.waitForRecord(
                    from,
                    [](const HostRequestRecord& r) {
                        // An output's: the board's own start documents (its inputs at
                        // rest) may still be on their way in the first samples.
                        return r.isDocument() && r.data.find("<Output ") != std::string::npos &&
                               r.data.find("Alarm=\"0\"") != std::string::npos;
                    },
                    std::chrono::seconds(5), &off)) {
                std::fprintf(stderr, "no off document\n");
                return 1;
            }
            toBoard.push_back(std::chrono::duration<double, std::milli>(when - due).count());
            toHost.push_back(std::chrono::duration<double, std::milli>(off.time - due).count());
            board->clearRecords();
        }
        host.close();
        host.unload();
    }
    simbus::SimBus::instance().clear();
    boost::filesystem::remove_all(dir);
    std::printf("release latency, %d releases 20..300 ms ahead, %s\n", kSamples, plugin.c_str());
    print("release time -> off document", toHost);
    print("release time -> board switches off", toBoard);
    return 0;
}
