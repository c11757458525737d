// libFuzzer target: a hostile board plugged into the running plug-in on the simulated bus,
// next to two sound boards. The input gives the board's texts (USB serial and product
// string, board serial, name and block text of its configuration block, type and firmware
// of its information reply) as any bytes, then edits of the reports it sends, as
// board_messages_fuzz reads them, with reports cut or padded to 0 to 80 bytes. The board
// arrives and the arrival pass opens it and starts its API thread, which runs until the
// board is unplugged. Every document the host receives must be strictly well-formed with
// clean texts, and every log line free of control bytes (fuzz_plugin's strict host).
//
// One plug-in serves the whole run, and every input starts from it as Open left it.
// Nothing waits on a timer: the board is plugged in and the arrival pass runs in one step
// on the event loop, so no other pass comes between; the board answers within each write,
// so its silence is final (a dropped reply times out at once); its API thread runs on a
// clock that jumps a second at every look while edits are left, so it polls and sends
// keep-alives back to back; then the clock stops and the board is unplugged. Once its
// thread has stopped, the board leaves the registry and is destroyed, and the input ends
// when the loop has run what the thread's last notices posted.
//
// Input: six texts, each a length byte (modulo 65) and its bytes, then per report:
//   op (bits 0-1: 0 keep, 1 overwrite and reseal, 2 overwrite, 3 drop; bit 4: new length),
//   for an overwrite: position, length (1-16) and the bytes; for a new length: the length.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "board/trigger_board.h"
#include "boardsim/board_model.h"
#include "boardsim/firmware_crc.h"
#include "device/open_failure_log.h"
#include "device/remembered_sections.h"
#include "fuzz_plugin.h"
#include "host/board_registry.h"
#include "host/configuration.h"
#include "host/event_loop.h"
#include "host/plugin_state.h"
#include "host/registry_lock.h"
#include "link/result_code.h"
#include "simbus/sim_bus.h"

namespace {

using Clock = std::chrono::steady_clock;
using Wire = simbus::SimBus::WireReport;
constexpr const char* kPort = "9-9";
constexpr const char* kIni = "usbdio/usbdio.ini";  // in the plug-in's working directory

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    size_t position() const { return std::min(at_, size_); }
    std::string text() {
        const size_t n = next() % 65;
        std::string t;
        for (size_t i = 0; i < n && !empty(); ++i) {
            t.push_back(static_cast<char>(next()));
        }
        return t;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// What the fuzzer waits for: reports that passed the board's filter and requests the
// host took, from any thread. The thread that changed something looks at the waiter's
// condition itself and wakes it only when it holds: a wake-up per document or report
// would cost the fuzzer a tenth of its time in thread switches. A leaf lock.
class Watch {
  public:
    void changed() EXCLUDES(mutex_) {
        korvel::MutexLock lock(mutex_);
        if (done_ && done_()) {
            cv_.notifyAll();
        }
    }
    // True when done() holds, false when the deadline passed first. done() reads atomics
    // only, on any thread, until this returns.
    bool waitUntil(std::function<bool()> done, Clock::time_point deadline) EXCLUDES(mutex_) {
        korvel::MutexLock lock(mutex_);
        done_ = std::move(done);
        bool held = done_();
        while (!held && cv_.waitUntil(lock, deadline)) {
            held = done_();
        }
        held = held || done_();
        done_ = nullptr;
        return held;
    }

  private:
    korvel::Mutex mutex_;
    korvel::CondVar cv_;
    std::function<bool()> done_ GUARDED_BY(mutex_);
};

Watch g_watch;
// The INI file as the sound boards left it at Open.
std::string g_ini;

// The clock of every API thread the fuzzer's passes start: a second later at every look
// while the input has edits left, so every poll and keep-alive is due at once; then it
// stands still.
std::atomic<bool> g_jumping{false};
std::atomic<int64_t> g_ticks{0};

Clock::time_point fuzzClock() {
    static const Clock::time_point start = Clock::now();
    return start + std::chrono::seconds(g_jumping.load() ? ++g_ticks : g_ticks.load());
}

// The edits, applied by the bus (under its mutex, which comes before the edits') to the
// reports the board sends.
class Edits {
  public:
    Edits(const uint8_t* data, size_t size) : in_(data, size), used_(size == 0) {}

    void apply(std::vector<Wire>& reports) EXCLUDES(mutex_) {
        {
            korvel::MutexLock lock(mutex_);
            std::vector<Wire> out;
            for (Wire wire : reports) {
                ++passed_;
                if (in_.empty() || wire.size() < 64) {
                    out.push_back(wire);
                    continue;
                }
                const uint8_t op = in_.next();
                if ((op & 3) == 3) {
                    continue;
                }
                if ((op & 3) != 0) {
                    const size_t at = in_.next() % 64;
                    const size_t n = in_.next() % 16 + 1;
                    for (size_t i = 0; i < n; ++i) {
                        const uint8_t value = in_.next();
                        if (at + i < 64) {
                            wire[at + i] = value;
                        }
                    }
                    if ((op & 3) == 1) {
                        wire[0] = 0xAA;
                        wire[63] =
                            static_cast<uint8_t>(boardsim::firmwareCrcXmodem(wire.data(), 63));
                    }
                }
                if ((op & 16) != 0) {
                    wire.resize(in_.next() % 81, 0);
                }
                out.push_back(wire);
            }
            reports.swap(out);
            if (in_.empty()) {
                used_.store(true);
                g_jumping.store(false);
            }
        }
        g_watch.changed();
    }
    bool used() const { return used_.load(); }
    int passed() const { return passed_.load(); }

  private:
    korvel::Mutex mutex_;
    Reader in_ GUARDED_BY(mutex_);
    std::atomic<int> passed_{0};
    std::atomic<bool> used_;
};

// The arrival timer's pass (onArrivalTimer with runDiscoveryPass) at once, on the loop,
// with the boards it opens put on the fuzzing clock before their threads start. Returns
// the board it opened, or null; `passedAtStart` gets the reports passed by then.
korvel::CTriggerBoard* arrivalPass(const Edits& edits, int& passedAtStart) {
    korvel::RetiredBoards retired;
    korvel::PassOutcome pass;
    bool changed = false;
    korvel::CTriggerBoard* opened = nullptr;
    {
        korvel::RegistryLock lock;
        if (korvel::g_plugin.closing) {
            return nullptr;
        }
        changed = korvel::discoverBoards(retired, &pass);
        if (changed) {
            korvel::saveConfiguration();
        }
        for (auto& entry : korvel::g_plugin.boards) {
            korvel::CTriggerBoard& board = *entry.second;
            if (!board.isPlaceholder() && !board.isFailed() &&
                board.getStatus() == korvel::ThreadStopped) {
                board.setClock(fuzzClock);
                opened = &board;
            }
        }
    }
    retired.clear();
    korvel::tellOpenFailures();
    passedAtStart = edits.passed();
    if (changed) {
        korvel::startBoards();
    }
    korvel::g_plugin.detection.afterArrivalPass(pass);
    return opened;
}

// The numbers of the sound boards, registered at Open.
std::set<int32_t> g_soundBoards;

void keepSoundBoards() {
    korvel::RegistryLock lock;
    for (const auto& entry : korvel::g_plugin.boards) {
        g_soundBoards.insert(entry.first);
    }
}

// Every board but the sound boards leaves the registry and is destroyed, joining its API
// thread, as at Unload: each input starts from the plug-in as Open left it, so that what
// it does never depends on the inputs before, and what it made is freed in it.
void letBoardsGo() {
    korvel::RetiredBoards gone;
    {
        korvel::RegistryLock lock;
        auto& boards = korvel::g_plugin.boards;
        for (auto it = boards.begin(); it != boards.end();) {
            if (g_soundBoards.count(it->first) == 0) {
                gone.push_back(std::move(it->second));
                it = boards.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Here, without the lock, as a pass destroys its retired boards.
}

template <typename Work>
void runOnLoop(Work work) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    korvel::postToEventLoop([&] {
        work();
        done.set_value();
    });
    ran.wait();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    korvel::fuzz::setStrictHost(true);
    korvel::fuzz::setHostListener([] { g_watch.changed(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At the first input, not before: the plug-in works in a directory of its own, and
    // libFuzzer looks for the inputs named on the command line after its initialisation.
    static const bool started = [] {
        korvel::fuzz::startPlugin();
        g_ini = readFile(kIni);
        runOnLoop(keepSoundBoards);
        return true;
    }();
    (void)started;
    Reader header(data, size);
    const std::string usbSerial = header.text();
    const std::string product = header.text();
    const std::string boardSerial = header.text();
    const std::string name = header.text();
    const std::string blockText = header.text();
    const std::string type = header.text();
    const std::string firmware = header.text();
    auto board = boardsim::BoardModel::extended();
    board->setUsbSerial(usbSerial.empty() ? "FUZZ-H3" : usbSerial);
    board->setProductString(product);
    board->setBoardSerial(boardSerial);
    board->setName(name);
    board->setBlockText(blockText);
    board->setTypeText(type);
    board->setFirmware(firmware);
    Edits edits(data + header.position(), size - header.position());
    g_jumping.store(!edits.used());

    // Plugged in and opened in one step on the loop: no pass of the detection timer comes
    // between, to open it on the real clock.
    simbus::SimBus& bus = simbus::SimBus::instance();
    int passedAtStart = 0;
    std::promise<korvel::CTriggerBoard*> done;
    std::future<korvel::CTriggerBoard*> pass = done.get_future();
    korvel::postToEventLoop([&] {
        bus.attach(kPort, board);
        bus.setSilenceFinal(kPort, true);
        bus.setReportFilter(kPort, [&edits](std::vector<Wire>& reports) { edits.apply(reports); });
        done.set_value(arrivalPass(edits, passedAtStart));
    });
    // Only letBoardsGo and a pass destroy a board, and while this one runs no pass opens
    // another under its number: the pointer holds until letBoardsGo.
    const korvel::CTriggerBoard* opened = pass.get();
    if (opened != nullptr) {
        // At least the first exchange and a keep-alive; a thread that runs back to back
        // never lets the limit pass.
        g_watch.waitUntil(
            [&] {
                return (edits.used() && edits.passed() >= passedAtStart + 2) ||
                       !opened->isRunning();
            },
            Clock::now() + std::chrono::milliseconds(500));
    }
    g_jumping.store(false);
    // Unplugged: ends the API thread at its next read. The board model and the filter go
    // with the port.
    bus.remove(kPort);
    if (opened != nullptr) {
        // The thread's failed exchange is logged, which wakes the watch.
        g_watch.waitUntil([&] { return !opened->isRunning(); },
                          Clock::now() + std::chrono::seconds(2));
    }
    runOnLoop(letBoardsGo);
    // What the thread's last notices posted.
    korvel::fuzz::settleEventLoop();
    // Every input's board takes the same third section, and the file does not grow.
    writeFile(kIni, g_ini);
    korvel::forgetRememberedSections();
    return 0;
}
