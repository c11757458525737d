/*
 * Runs the korvel-boards command: it parses the options, attaches simulated boards if asked, lists
 * the boards and then either prints the list or watches one board. For a watch, the stop signals
 * are blocked before the bus is touched, so that a single thread can collect them. Watching
 * involves the board's thread, which prints changes, a waiter for signals, an optional feeder that
 * reads stdin, and the main thread, which sleeps until one of the first two sets finished. They
 * meet in WatchState under its mutex.
 */
#include "boards_tool.h"

#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "base/mutex.h"
#include "board_list.h"
#include "device/io_type.h"
#include "device/usb_dio_device.h"
#include "link/result_code.h"

namespace korvel::boards {

namespace {

constexpr const char* kProgram = "korvel-boards";

// An empty watch means list mode. A count of -1 means no limit; the parser accepts nothing below
// 1, so a positive count shows that the option was given.
struct Options {
    bool json = false;
    std::string ini;
    std::string watch;
    long count = -1;
    std::vector<std::string> simulate;
};

std::string usage(const ToolSetup& setup) {
    return std::string("usage: ") + kProgram +
           " [--json] [--ini PATH] [--simulate MODEL[:N]]... [--watch BOARD [--count N]]\n"
           "Lists the Korvel digital-I/O boards attached now: USB serial and port, INI\n"
           "section and the number the host sees, type and firmware, inputs, outputs,\n"
           "buttons, power-supply alarms and PoE ports, and whether each is busy (with the\n"
           "holding process) or cannot be opened, and why. It never writes the INI file or\n"
           "a board.\n"
           "  --json             one JSON array instead of the table\n"
           "  --ini PATH         the board INI file (default " +
           setup.defaultIni +
           ")\n"
           "  --simulate MODEL[:N]  N simulated boards (basic, extended or poe) instead of\n"
           "                     the USB bus; repeatable\n"
           "  --watch BOARD      print the input, button and power-supply alarm changes of\n"
           "                     one free board (number, serial or port) as they come,\n"
           "                     until Ctrl-C\n"
           "  --count N          with --watch: stop after N changes\n"
           "  --version, -h, --help\n"
           "Exit status: 0 boards found, 1 none, 2 usage error or a board that cannot be\n"
           "opened for lack of permission.\n";
}

// Returns the exit status for usage errors, so a caller can print and leave in one return
// statement.
int usageError(const std::string& problem) {
    std::cerr << kProgram << ": " << problem << "\nTry '" << kProgram
              << " --help' for more information.\n";
    return 2;
}

std::string stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is the part of the current second, padded to three digits below: 7 ms prints
    // as ".007".
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
    char out[80];
    std::snprintf(out, sizeof out, "%s.%03d", buffer, static_cast<int>(ms.count()));
    return out;
}

// Prints the changes of one board until a signal or `count`.
sigset_t watchSignals() {
    // runBoardsTool blocks this set and the waiter passes the same one to sigwait. A signal that
    // is waited for but not blocked could take its default action and end the process instead.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// What the board's thread, the feeder and the main thread share while watching.
struct WatchState {
    Mutex mutex;
    CondVar changed;
    bool finished GUARDED_BY(mutex) = false;
    // Counts the printed changes only when a limit was given; without one it stays 0.
    long printed GUARDED_BY(mutex) = 0;
    // Keyed by type and index. The presence of a key tells that the point has reported once, and
    // the size tells the feeder how many points have done so.
    std::map<std::pair<int32_t, int32_t>, int32_t> last GUARDED_BY(mutex);  // each point's state
};

// Expects the caller to have blocked the stop signals before any thread started. Returns 2 when
// the board is not free or cannot be opened, and 0 once a signal or the count ends the watch.
int watch(const BoardEntry& board, const Options& options, const ToolSetup& setup) {
    const sigset_t signals = watchSignals();
    if (board.state != BoardEntry::State::Free) {
        std::cerr << kProgram << ": board " << board.serial << " is "
                  << (board.state == BoardEntry::State::Busy
                          ? (board.holderPid != 0
                                 ? "held by process " + std::to_string(board.holderPid)
                                 : std::string("held by another process"))
                          : "not openable: " + board.reason)
                  << "; --watch needs a board nobody holds\n";
        return 2;
    }

    // Shared with the feeder, which may outlive this call blocked in a read of stdin.
    const auto state = std::make_shared<WatchState>();
    UsbDioDevice device;
    // The listing closed the board again, so another process may have taken it since; this open
    // can fail even though the entry says Free.
    const int32_t opened = device.openDevice(board.serial);
    if (opened != NoError) {
        std::cerr << kProgram << ": cannot open " << board.serial << ": " << errorText(opened)
                  << "\n";
        return 2;
    }
    // Set before startApiThread, so the first reports, which carry the starting states, are not
    // missed.
    device.setEventCallback(
        [&](int32_t kind, int32_t type, int32_t index, int32_t value, UsbDioDevice*) {
            if (kind != 1 || (type != IoInputs && type != IoButtons && type != IoPsAlarms)) {
                return;
            }
            MutexLock lock(state->mutex);
            const auto key = std::make_pair(type, index);
            // The first report of a point is its starting state: it is stored but not printed. If
            // an input first reports 0 and then 1, only the second report gives a line, "rising
            // (1)".
            const bool first = state->last.find(key) == state->last.end();
            state->last[key] = value;
            if (first || state->finished) {
                state->changed.notifyAll();  // the feeder waits for every point's starting state
                return;
            }
            std::printf("%s %s %s %d %s\n", stamp().c_str(), board.serial.c_str(),
                        ioTypeName(type).c_str(), index, value != 0 ? "rising (1)" : "falling (0)");
            // Without the flush, output to a pipe or file would sit in the buffer instead of
            // appearing as each change comes.
            std::fflush(stdout);
            // With --count 2 the second line makes printed 2 and sets finished. Reports that still
            // arrive before the board is closed then leave at the check above without printing.
            if (options.count > 0 && ++state->printed >= options.count) {
                state->finished = true;
                state->changed.notifyAll();
            }
        });
    device.startApiThread();
    std::thread waiter([&] {
        int signal = 0;
        // Either signal ends the wait, and which one came makes no difference. The SIGTERM that
        // the main thread sends at the end takes this same path.
        sigwait(&signals, &signal);
        MutexLock lock(state->mutex);
        state->finished = true;
        state->changed.notifyAll();
    });
    std::thread feeder;
    if (setup.feed) {
        // A change fed before the thread's first report of that point would be taken for
        // its starting state and never printed.
        const size_t points =
            device.getCount(IoInputs) + device.getCount(IoButtons) + device.getCount(IoPsAlarms);
        // With 4 inputs, 2 buttons and 1 alarm, points is 7: the same three types the callback
        // stores, so last can grow to exactly that size once each point has reported.
        feeder = std::thread([&, state, points] {
            {
                // The deadline keeps a point that never reports from holding up stdin for good;
                // after ten seconds the lines are fed anyway. The inner block releases the mutex
                // before the first read, because the callback needs it while getline blocks.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                MutexLock lock(state->mutex);
                while (!state->finished && state->last.size() < points &&
                       state->changed.waitUntil(lock, deadline)) {
                }
            }
            std::string line;
            while (std::getline(std::cin, line)) {
                // An empty result means the line was accepted. A rejected line is reported and
                // reading goes on; the end of stdin stops the feeder but not the watch.
                const std::string problem = setup.feed(board.port, line);
                if (!problem.empty()) {
                    std::cerr << kProgram << ": " << problem << "\n";
                }
            }
        });
    }
    {
        MutexLock lock(state->mutex);
        // The loop is needed because wake-ups meant for the feeder, on a point's first report,
        // arrive here too.
        while (!state->finished) {
            state->changed.wait(lock);
        }
    }
    ::pthread_kill(waiter.native_handle(), SIGTERM);  // ends the waiter however the watch ended
    // If the count ended the watch, the waiter is still in sigwait, and the signal just sent
    // releases it; being blocked, it does not kill the process. The mutex was released above since
    // the waiter locks it on its way out. The join comes before the return because the waiter uses
    // the local signal set.
    waiter.join();
    // The callback refers to locals of this function, so it is removed before they go away.
    device.setEventCallback(nullptr);
    device.closeDevice();
    if (feeder.joinable()) {
        // A join would wait for another line or the end of stdin, and destroying a thread that is
        // still joinable calls std::terminate.
        feeder.detach();  // blocked in a read of stdin; the process ends now
    }
    return 0;
}

}  // namespace

int runBoardsTool(int argc, char* argv[], const ToolSetup& setup) {
    // Starting at 256 keeps these values clear of character codes, such as the 'h' and ':' handled
    // in the same switch.
    enum { kJson = 256, kIni, kSimulate, kWatch, kCount, kVersion };
    const option longOptions[] = {
        {"json", no_argument, nullptr, kJson},
        {"ini", required_argument, nullptr, kIni},
        {"simulate", required_argument, nullptr, kSimulate},
        {"watch", required_argument, nullptr, kWatch},
        {"count", required_argument, nullptr, kCount},
        {"version", no_argument, nullptr, kVersion},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    Options options;
    options.ini = setup.defaultIni;
    // Silences getopt's own messages; usageError words them instead. The leading colon in the
    // option string makes a missing value come back as ':' rather than '?'.
    opterr = 0;
    for (;;) {
        const int id = getopt_long(argc, argv, ":h", longOptions, nullptr);
        if (id == -1) {
            break;
        }
        switch (id) {
            case kJson:
                options.json = true;
                break;
            case kIni:
                options.ini = optarg;
                break;
            case kSimulate:
                options.simulate.push_back(optarg);
                break;
            case kWatch:
                options.watch = optarg;
                break;
            case kCount: {
                char* end = nullptr;
                options.count = std::strtol(optarg, &end, 10);
                // Rejects an empty value, trailing text as in "12x", and anything below 1, such as
                // 0 or -3.
                if (*optarg == '\0' || *end != '\0' || options.count < 1) {
                    return usageError(
                        std::string("--count wants a number of changes (1 or more), not \"") +
                        optarg + "\"");
                }
                break;
            }
            case kVersion:
                std::cout << kProgram << " " << KORVEL_VERSION << "\n";
                return 0;
            case 'h':
                std::cout << usage(setup);
                return 0;
            case ':':
                return usageError(std::string(argv[optind - 1]) + " wants a value");
            default:
                return usageError(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    // getopt_long has moved past the options here, so argv[optind] is the first word that belongs
    // to none of them.
    if (optind < argc) {
        return usageError(std::string("unexpected argument ") + argv[optind]);
    }
    if (options.count > 0 && options.watch.empty()) {
        return usageError("--count goes with --watch");
    }
    if (!options.watch.empty()) {
        // Before any thread starts (the bus's and the library's too): every thread
        // inherits the mask, and one thread takes the signals with sigwait.
        const sigset_t signals = watchSignals();
        // A Ctrl-C pressed while the boards are still being listed stays pending and ends the
        // watch as soon as the waiter calls sigwait.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    }
    if (!options.simulate.empty()) {
        if (!setup.simulated) {
            return usageError("--simulate: the simulated bus is not available in this build");
        }
        // Has to come before listBoards, which enumerates the bus once and would not see boards
        // attached later.
        const std::string problem = setup.attach(options.simulate);
        if (!problem.empty()) {
            return usageError("--simulate: " + problem);
        }
    }
    std::string iniProblem;
    const std::vector<BoardEntry> boards = listBoards(options.ini, iniProblem);
    // Only a warning: the listing goes on, and the exit status does not depend on it.
    if (!iniProblem.empty()) {
        std::cerr << kProgram << ": " << iniProblem << "\n";
    }
    if (!options.watch.empty()) {
        const BoardEntry* board = findBoard(boards, options.watch);
        if (board == nullptr) {
            std::cerr << kProgram << ": no attached board is " << options.watch
                      << " (a number, USB serial or port as the list shows them)\n";
            return 1;
        }
        // Returns before the list is printed, so --json has no effect together with --watch.
        return watch(*board, options, setup);
    }
    // With no boards the table is an empty string and the explanation goes to stderr, while JSON
    // still prints an empty array and no message. Both end with status 1.
    std::cout << (options.json ? formatJson(boards) : formatTable(boards));
    if (boards.empty()) {
        if (!options.json) {
            std::cerr << kProgram
                      << ": no boards found (vendor 0x04D8); check the cable, and what "
                         "lsusb (package usbutils) lists\n";
        }
        return 1;
    }
    for (const BoardEntry& b : boards) {
        // The full list is already printed. The first board refused for lack of permission gives
        // the message and status 2; a busy board, or one that failed for another reason, leaves
        // the status at 0.
        if (b.state == BoardEntry::State::Unavailable && (b.error == EACCES || b.error == EPERM)) {
            // Without access the serial is unreadable: the port names the board then.
            const std::string which = !b.serial.empty() ? b.serial
                                      : !b.port.empty() ? "at port " + b.port
                                                        : "?";
            std::cerr << kProgram << ": no permission to open board " << which
                      << "; install the udev rule and join group korvel (see korvel-boards(1))\n";
            return 2;
        }
    }
    return 0;
}

}  // namespace korvel::boards
