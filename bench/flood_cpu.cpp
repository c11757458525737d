// CPU and resident memory of one board that floods the plug-in with unasked input reports
// (10,000 a second by default, changing nothing), on the simulated bus: the board's API
// thread's own CPU time (from /proc/self/task), the whole process's (which includes the
// simulated bus's delivery thread, standing for the kernel's USB stack, and the feeding
// thread), and the resident size sampled every second, which must stay flat.
//
//   bench_flood_cpu [SECONDS] [REPORTS_PER_SECOND]     (default 10 s, 10000/s)
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "boardsim/board_model.h"
#include "device/board_ini.h"
#include "device/usb_dio_device.h"
#include "simbus/sim_bus.h"
#include "support/process_counts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Gets the IDs from the directory names the kernel keeps, one per live thread. Main takes this set
// twice, around startApiThread, and finds the API thread by the difference.
std::set<long> threadIds() {
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ids.insert(std::atol(entry->d_name));
            }
        }
        closedir(dir);
    }
    return ids;
}

// User and system time of one thread of this process, in seconds.
double threadCpu(long tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The thread name sits in parentheses and may itself hold spaces or a closing parenthesis, so
    // the fields are counted from the last one. For a thread that has ended the file cannot be
    // read, the text stays empty and the result is 0.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Counting starts at 3 because the ID and the name are already skipped. Fields 14 and 15 are
    // user and system time in clock ticks: 250 and 50 at 100 ticks a second give 3.0 s.
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::atof(field.c_str());
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    // Below 1000 the division into reports per millisecond would give 0 and nothing would be fed.
    const int rate = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 10000;
    char dir[] = "/tmp/korvel-flood-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return 1;
    }
    korvel::setBoardIniPath(std::string(dir) + "/usbdio.ini");

    auto board = boardsim::BoardModel::extended();
    board->setSerial("FLOOD");
    simbus::SimBus& bus = simbus::SimBus::instance();
    bus.attach("1-1", board);
    std::atomic<unsigned long> offered{0};
    bus.setReportFilter("1-1", [&offered](std::vector<simbus::SimBus::WireReport>& reports) {
        offered += reports.size();
    });
    korvel::UsbDioDevice device;
    if (device.openDevice("FLOOD") != 0) {
        std::fprintf(stderr, "bench_flood_cpu: the board did not open\n");
        return 1;
    }
    // Taken after openDevice, so threads it started are not mistaken for the API thread, and
    // before the feeder exists.
    const std::set<long> before = threadIds();
    if (device.startApiThread() != 0) {
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its first exchange
    long apiThread = 0;
    for (long tid : threadIds()) {
        if (before.count(tid) == 0) {
            // IDs come in ascending order, so with several new threads the highest is kept.
            apiThread = tid;
        }
    }

    std::atomic<bool> feeding{true};
    // Whole reports only: 2500 a second becomes 2 per tick, thus 2000 a second.
    const int perMillisecond = rate / 1000;
    std::thread feeder([&] {
        // Each tick is set from the previous one, not from the current time, so a late wake-up is
        // made up by bursts without a pause and the average rate holds.
        for (auto tick = Clock::now(); feeding.load(); tick += std::chrono::milliseconds(1)) {
            std::this_thread::sleep_until(tick);
            board->sendInputReports(perMillisecond);
        }
    });
    const double apiStart = threadCpu(apiThread);
    const double processStart = korvel::test::cpuSeconds();
    const unsigned long offeredStart = offered.load();
    const auto start = Clock::now();
    std::vector<long> resident;
    for (int s = 0; s < seconds; ++s) {
        // Deadlines count from the start, so the time a sample takes does not add up over the run.
        std::this_thread::sleep_until(start + std::chrono::seconds(s + 1));
        resident.push_back(korvel::test::residentKiB());
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before closeDevice: once a thread ends, its entry under /proc is gone and the
    // difference would turn negative.
    const double api = threadCpu(apiThread) - apiStart;
    const double process = korvel::test::cpuSeconds() - processStart;
    const unsigned long sent = offered.load() - offeredStart;
    feeding = false;
    // The feeder uses locals of main by reference and must be joined before they go.
    feeder.join();
    const bool running = device.isRunning();
    device.closeDevice();
    bus.clear();

    std::printf("flood of %d reports/s for %.1f s: %lu sent by the board (%.0f/s)\n", rate, wall,
                sent, static_cast<double>(sent) / wall);
    // The process figure sums all threads and can pass 100 %.
    std::printf("API thread CPU: %.2f %% of a core; whole process: %.2f %%\n", 100.0 * api / wall,
                100.0 * process / wall);
    std::printf("resident: first %ld KiB, last %ld KiB, max %ld KiB (one sample a second)\n",
                resident.front(), resident.back(),
                *std::max_element(resident.begin(), resident.end()));
    std::printf("board still running at the end: %s\n", running ? "yes" : "no");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return running ? 0 : 1;
}
