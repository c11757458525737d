#include "gadget/ffs_server.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "gadget/control.h"
#include "gadget/hid_descriptors.h"

namespace korvel::gadget {
namespace {

constexpr uint8_t kHidGetReport = 0x01;
constexpr uint8_t kHidGetIdle = 0x02;
constexpr uint8_t kHidGetProtocol = 0x03;
constexpr uint8_t kHidSetReport = 0x09;
constexpr uint8_t kHidSetIdle = 0x0A;
constexpr uint8_t kHidSetProtocol = 0x0B;

bool writeAll(int fd, const std::vector<uint8_t>& data) {
    return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Moves the board's due reports, and raw bytes a command gives, to the IN endpoint. The
// board queues what it has to say until it is polled; an unplug loses it.
class Outbox final {
  public:
    explicit Outbox(std::shared_ptr<boardsim::BoardModel> board) : board_(std::move(board)) {
        board_->setNotify([this] {
            MutexLock lock(mutex_);
            changed_ = true;
            wake_.notifyOne();
        });
    }
    void pushRaw(std::vector<uint8_t> bytes) EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        raw_.push_back(std::move(bytes));
        changed_ = true;
        wake_.notifyOne();
    }
    // The next reports that are due, waiting for them: the board's, then raw ones.
    std::vector<std::vector<uint8_t>> take() EXCLUDES(mutex_) {
        MutexLock lock(mutex_);
        for (;;) {
            changed_ = false;
            const auto due = board_->nextDue();
            const auto now = boardsim::Clock::now();
            if ((due && *due <= now) || !raw_.empty()) {
                std::vector<std::vector<uint8_t>> out;
                std::deque<std::vector<uint8_t>> raw;
                raw.swap(raw_);
                lock.unlock();
                if (due && *due <= now) {
                    for (const boardsim::Report& report : board_->takeDue(now)) {
                        out.emplace_back(report.begin(), report.end());
                    }
                }
                out.insert(out.end(), raw.begin(), raw.end());
                return out;
            }
            if (due) {
                while (!changed_ && wake_.waitUntil(lock, *due)) {
                }
            } else {
                while (!changed_) {
                    wake_.wait(lock);
                }
            }
        }
    }

  private:
    std::shared_ptr<boardsim::BoardModel> board_;
    // Lock order: the board's notify mutex, then this one.
    Mutex mutex_;
    CondVar wake_;
    bool changed_ GUARDED_BY(mutex_) = false;
    std::deque<std::vector<uint8_t>> raw_ GUARDED_BY(mutex_);
};

struct Function {
    Function(std::shared_ptr<boardsim::BoardModel> model, void (*onReset)())
        : board(std::move(model)), outbox(board), outputs(*board), reset(onReset) {}
    int ep0 = -1;
    int in = -1;
    int out = -1;
    std::shared_ptr<boardsim::BoardModel> board;
    Outbox outbox;
    OutputLog outputs;
    void (*reset)();
};

// IN with data: write it; OUT: read the data stage (or none) to acknowledge.
void reply(int ep0, const void* data, size_t size) {
    ::write(ep0, data, size);
}
void acknowledge(int ep0, size_t dataSize) {
    std::vector<uint8_t> data(dataSize);
    ::read(ep0, data.data(), data.size());
}
// A transfer in the wrong direction makes FunctionFS stall the request.
void stall(int ep0, const usb_ctrlrequest& request) {
    if (request.bRequestType & USB_DIR_IN) {
        ::read(ep0, nullptr, 0);
    } else {
        ::write(ep0, nullptr, 0);
    }
}

void handleSetup(Function& f, const usb_ctrlrequest& request) {
    const uint16_t value = le16toh(request.wValue);
    const uint16_t length = le16toh(request.wLength);
    const uint8_t type = request.bRequestType & USB_TYPE_MASK;
    if (type == USB_TYPE_STANDARD && request.bRequest == USB_REQ_GET_DESCRIPTOR) {
        std::vector<uint8_t> descriptor;
        if ((value >> 8) == 0x22) {
            descriptor = reportDescriptor();
        } else if ((value >> 8) == 0x21) {
            descriptor = hidDescriptor();
        } else {
            stall(f.ep0, request);
            return;
        }
        reply(f.ep0, descriptor.data(), std::min<size_t>(descriptor.size(), length));
        return;
    }
    if (type != USB_TYPE_CLASS) {
        stall(f.ep0, request);
        return;
    }
    static const uint8_t kZeros[kReportSize] = {};
    static const uint8_t kReportProtocol = 1;
    switch (request.bRequest) {
        case kHidGetReport:
            reply(f.ep0, kZeros, std::min<size_t>(kReportSize, length));
            break;
        case kHidGetIdle:
            reply(f.ep0, kZeros, std::min<size_t>(1, length));
            break;
        case kHidGetProtocol:
            reply(f.ep0, &kReportProtocol, std::min<size_t>(1, length));
            break;
        case kHidSetReport: {
            std::vector<uint8_t> data(length);
            const ssize_t n = ::read(f.ep0, data.data(), data.size());
            if (n > 0) {
                const auto when = boardsim::Clock::now();
                f.board->receive(data.data(), static_cast<size_t>(n));
                f.outputs.note(*f.board, when);
            }
            break;
        }
        case kHidSetIdle:
        case kHidSetProtocol:
            acknowledge(f.ep0, length);
            break;
        default:
            stall(f.ep0, request);
    }
}

// Endpoint I/O fails while the function is disabled (unbound UDC, host reset) and
// blocks until it is enabled again, so both loops simply go on.
void runOut(Function& f) {
    uint8_t report[kReportSize];
    for (;;) {
        const ssize_t n = ::read(f.out, report, sizeof report);
        if (n > 0) {
            const auto when = boardsim::Clock::now();
            f.board->receive(report, static_cast<size_t>(n));
            f.outputs.note(*f.board, when);
        }
    }
}

void runIn(Function& f) {
    // "in N" on stdout counts the reports the host has taken, so a test can tell that
    // they reached it. Stdout does not block: a reader that stops reading loses counts.
    ::fcntl(1, F_SETFL, ::fcntl(1, F_GETFL) | O_NONBLOCK);
    unsigned sent = 0;
    for (;;) {
        for (const std::vector<uint8_t>& report : f.outbox.take()) {
            if (::write(f.in, report.data(), report.size()) ==
                static_cast<ssize_t>(report.size())) {
                ::dprintf(1, "in %u\n", ++sent);
            }
        }
        if (f.board->takeReset()) {
            f.reset();
        }
    }
}

void runEp0(Function& f) {
    usb_functionfs_event events[4];
    for (;;) {
        const ssize_t n = ::read(f.ep0, events, sizeof events);
        if (n < 0) {
            // EIDRM: a control request was cancelled (the host reset the bus or gave up on
            // a slow answer) before it was served; the events after it still follow.
            if (errno == EINTR || errno == EAGAIN || errno == EIDRM) {
                continue;
            }
            std::perror("gadget: ep0");
            return;
        }
        for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
            switch (events[i].type) {
                case FUNCTIONFS_SETUP:
                    handleSetup(f, events[i].u.setup);
                    break;
                case FUNCTIONFS_ENABLE:
                    // The host has configured the board: the endpoints carry reports now.
                    ::dprintf(1, "enabled\n");
                    break;
                case FUNCTIONFS_DISABLE:
                case FUNCTIONFS_UNBIND:
                    f.board->dropPending();
                    break;
                default:
                    break;
            }
        }
    }
}

// Up to `rate` unasked reports a second, in slices of a millisecond, for `seconds`. Like
// firmware with a buffer of a few reports, the board adds a slice only once the host has
// taken what it sent before: the rest of the flood waits at the endpoint, not in memory.
void flood(boardsim::BoardModel& board, long rate, long seconds) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    long long offered = 0;
    for (auto tick = start; tick < end; tick += std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(tick);
        const auto elapsedMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(tick - start).count() + 1;
        const long long due = static_cast<long long>(rate) * elapsedMs / 1000;
        const auto pending = board.nextDue();
        if (due > offered && (!pending || *pending > boardsim::Clock::now())) {
            board.sendInputReports(static_cast<int>(due - offered));
        }
        offered = due;
    }
}

int openEndpoint(const std::string& dir, const char* name) {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "gadget: %s: %s\n", path.c_str(), std::strerror(errno));
    }
    return fd;
}

}  // namespace

int serveFunction(const std::string& dir, bool withAltSetting, Shape shape,
                  std::shared_ptr<boardsim::BoardModel> board, void (*ready)(void*), void* context,
                  void (*reset)()) {
    Function f(std::move(board), reset);
    f.ep0 = openEndpoint(dir, "ep0");
    if (f.ep0 < 0) {
        return 1;
    }
    if (!writeAll(f.ep0, functionDescriptors(withAltSetting, shape)) ||
        !writeAll(f.ep0, functionStrings())) {
        std::fprintf(stderr, "gadget: descriptors refused: %s\n", std::strerror(errno));
        return 1;
    }
    f.in = openEndpoint(dir, "ep1");
    f.out = openEndpoint(dir, "ep2");
    if (f.in < 0 || f.out < 0) {
        return 1;
    }
    ready(context);
    // The process ends by SIGKILL from its supervisor, which unbinds the UDC first.
    std::thread out(runOut, std::ref(f));
    std::thread in(runIn, std::ref(f));
    WireCommands wire;
    wire.sendRaw = [&f](std::vector<uint8_t> bytes) { f.outbox.pushRaw(std::move(bytes)); };
    wire.flood = [&f](long rate, long seconds) {
        std::thread([board = f.board, rate, seconds] { flood(*board, rate, seconds); }).detach();
    };
    // FunctionFS halts an endpoint that is used in the wrong direction.
    wire.stall = [&f]() -> int {
        uint8_t byte = 0;
        ssize_t n = 0;
        // EAGAIN: a report is still queued on the endpoint, and the controller halts only
        // an idle one; it goes as soon as the host takes it.
        for (int tries = 0; tries < 2000; ++tries) {
            n = ::read(f.in, &byte, 1);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
            if (errno == EAGAIN) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (n < 0 && errno == EBADMSG) {
            return 0;
        }
        return n < 0 ? errno : -1;
    };
    std::thread control(serveCommands, 0, std::ref(*f.board), std::ref(f.outputs), &wire);
    runEp0(f);
    std::_Exit(1);
}

}  // namespace korvel::gadget
