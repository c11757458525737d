// libFuzzer target: a hostile board behind the simulated bus. The firmware model answers
// as a real board would, and the input rewrites every report it sends, in order: board
// information, configuration block, IO layout, state report windows (basic or extended
// protocol), keep-alives; it may drop a report, damage it with or without a fresh check
// byte, or slip an unasked one in after it (input reports, error notices, anything). The
// device opens the board, runs its API thread over the rest, and is closed by an unplug.
//
// Nothing waits: the board answers within each write, so its silence is final (a dropped
// reply times out at once), and the API thread runs on a clock that jumps a second at
// every look while edits are left, so it polls and sends keep-alives back to back; then
// the clock stops and the thread idles until the unplug. The input ends when the edits
// are used up or the thread has stopped.
//
// Input: byte 0 picks the model (bits 0-1: basic, extended, PoE; bit 2: broken block CRC;
// bit 3: no unasked input reports of its own), byte 1 a layout of that many codes that
// follow (0: the model's own), then one edit per report:
//   op (bits 0-1: 0 keep, 1 overwrite and reseal, 2 overwrite, 3 drop;
//       bit 2: add an unasked report after it; bit 3: leave that one unsealed;
//       bit 4: the report (kept or overwritten) goes on the wire cut or padded with zeros
//       to a length of 0 to 80 bytes),
//   for an overwrite: position, length (1-16) and the bytes,
//   for a new length: the length (modulo 81),
//   for an added report: command, position, length (1-16) and the bytes.
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "boardsim/board_model.h"
#include "boardsim/firmware_crc.h"
#include "device/board_ini.h"
#include "device/usb_dio_device.h"
#include "scratch_dir.h"
#include "simbus/sim_bus.h"

namespace {

using boardsim::Report;
using Wire = simbus::SimBus::WireReport;

constexpr const char* kPort = "9-9";
constexpr const char* kSerial = "FUZZ-B1";

class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

void seal(Report& report) {
    report[0] = 0xAA;
    report[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(report.data(), 63));
}

void overwrite(Report& report, Reader& in) {
    const size_t position = in.next() % 64;
    const size_t length = in.next() % 16 + 1;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t value = in.next();
        if (position + i < 64) {
            report[position + i] = value;
        }
    }
}

// The edits, applied by the bus (under its mutex, which comes before the script's) to the
// reports the board sends.
class Script {
  public:
    Script(const uint8_t* data, size_t size) : in_(data, size), used_(size == 0) {}

    void apply(std::vector<Wire>& reports) EXCLUDES(mutex_) {
        std::vector<Wire> out;
        korvel::MutexLock lock(mutex_);
        for (const Wire& wire : reports) {
            ++passed_;
            if (in_.empty() || wire.size() != sizeof(Report)) {
                out.push_back(wire);
                continue;
            }
            Report report;
            std::copy(wire.begin(), wire.end(), report.begin());
            const uint8_t op = in_.next();
            switch (op & 3) {
                case 0:
                    break;
                case 1:
                    overwrite(report, in_);
                    seal(report);
                    break;
                case 2:
                    overwrite(report, in_);
                    break;
                default:
                    break;
            }
            if ((op & 3) != 3) {
                Wire sent(report.begin(), report.end());
                if ((op & 16) != 0) {
                    sent.resize(in_.next() % 81, 0);
                }
                out.push_back(sent);
            }
            if ((op & 4) != 0) {
                Report added = report;
                added[1] = in_.next();
                overwrite(added, in_);
                if ((op & 8) == 0) {
                    seal(added);
                }
                out.emplace_back(added.begin(), added.end());
            }
        }
        reports.swap(out);
        used_.store(in_.empty());
        done_.notifyAll();
    }

    // The API thread has stopped, or may have: the waiter looks again.
    void stopped() EXCLUDES(mutex_) {
        {
            korvel::MutexLock lock(mutex_);
            stopped_ = true;
        }
        done_.notifyAll();
    }

    // Until the edits are used up and `more` reports have passed since `from`, the API
    // thread of `device` has stopped, or the limit has passed (which a thread that runs
    // back to back never lets happen).
    void waitUntilUsed(int from, int more, const korvel::UsbDioDevice& device,
                       std::chrono::milliseconds limit) EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        korvel::MutexLock lock(mutex_);
        while (!(in_.empty() && passed_ >= from + more)) {
            if (stopped_) {
                stopped_ = false;
                if (!device.isRunning()) {
                    return;
                }
            }
            if (!done_.waitUntil(lock, deadline)) {
                return;
            }
        }
    }
    int passed() EXCLUDES(mutex_) {
        korvel::MutexLock lock(mutex_);
        return passed_;
    }
    bool used() const { return used_.load(); }

  private:
    korvel::Mutex mutex_;
    korvel::CondVar done_;
    Reader in_ GUARDED_BY(mutex_);
    int passed_ GUARDED_BY(mutex_) = 0;
    bool stopped_ GUARDED_BY(mutex_) = false;
    std::atomic<bool> used_;
};

// A second later at every look while the script has edits left, so every poll and
// keep-alive is due at once; then it stands still.
korvel::UsbDioDevice::SteadyClock jumpingClock(const Script& script) {
    auto ticks = std::make_shared<std::atomic<int64_t>>(0);
    const auto start = std::chrono::steady_clock::now();
    return [ticks, start, &script] {
        return start + std::chrono::seconds(script.used() ? ticks->load() : ++*ticks);
    };
}

std::shared_ptr<boardsim::BoardModel> makeBoard(Reader& in) {
    const uint8_t kind = in.next();
    std::shared_ptr<boardsim::BoardModel> board;
    switch (kind & 3) {
        case 0:
            board = boardsim::BoardModel::basic();
            break;
        case 1:
            board = boardsim::BoardModel::extended();
            break;
        default:
            board = boardsim::BoardModel::poe(kind & 2 ? 4 : 2);
            break;
    }
    board->setSerial(kSerial);
    board->setBlockCrcBroken((kind & 4) != 0);
    board->setUnsolicitedReports((kind & 8) == 0);
    const size_t codes = in.next() % 48;
    if (codes > 0) {
        std::vector<uint8_t> layout;
        for (size_t i = 0; i < codes; ++i) {
            const uint8_t code = in.next();
            layout.push_back(static_cast<uint8_t>(code & 0x80 ? 0x41 : code % 13));
        }
        // A basic board's report must fit its window: the model keeps the first points.
        if (board->protocol() == boardsim::Protocol::Basic && layout.size() > 24) {
            layout.resize(24);
        }
        board->setLayout(layout);
    }
    return board;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    korvel::setBoardIniPath(korvel::fuzz::makeScratchDir() + "/usbdio.ini");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t skip = std::min(size, 2 + size_t{data[1]} % 48);
    Reader header(data, skip);
    std::shared_ptr<boardsim::BoardModel> board = makeBoard(header);
    Script script(data + skip, size - skip);

    simbus::SimBus& bus = simbus::SimBus::instance();
    bus.attach(kPort, board);
    bus.setSilenceFinal(kPort, true);
    bus.setReportFilter(kPort, [&script](std::vector<Wire>& reports) { script.apply(reports); });
    {
        korvel::UsbDioDevice device;
        device.setClock(jumpingClock(script));
        device.setEventCallback(
            [&script](int32_t kind, int32_t type, int32_t, int32_t, korvel::UsbDioDevice*) {
                if (kind == 1 && (type < 0 || type > 12)) {
                    abort();  // a change of a point of no known type
                }
                if (kind == 0) {
                    script.stopped();  // an error notice, or the thread's last word
                }
            });
        if (device.openDevice(kSerial) == 0 && device.startApiThread() == 0) {
            // At least the first exchange and a keep-alive.
            script.waitUntilUsed(script.passed(), 2, device, std::chrono::milliseconds(200));
        }
        bus.detach(kPort);  // ends the API thread at its next read
        device.closeDevice();
    }
    // The port goes with its board and filter: what an input allocates is freed by its
    // end, so libFuzzer's leak check only runs where something stayed.
    bus.clear();
    return 0;
}
