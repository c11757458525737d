// libFuzzer target: a hostile board plugged into the running plug-in on the simulated bus,
// next to two sound boards. The input gives the board's texts (USB serial and product
// string, board serial, name and block text of its configuration block, type and firmware
// of its information reply) as any bytes, then edits of the reports it sends, as
// board_messages_fuzz reads them, with reports cut or padded to 0 to 80 bytes. The board
// arrives, is opened by the arrival pass and runs until it is unplugged. Every document the
// host receives must be strictly well-formed with clean texts, and every log line free of
// control bytes (fuzz_plugin's strict host).
//
// Input: six texts, each a length byte (modulo 65) and its bytes, then per report:
//   op (bits 0-1: 0 keep, 1 overwrite and reseal, 2 overwrite, 3 drop; bit 4: new length),
//   for an overwrite: position, length (1-16) and the bytes; for a new length: the length.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "boardsim/board_model.h"
#include "boardsim/firmware_crc.h"
#include "device/remembered_sections.h"
#include "fuzz_plugin.h"
#include "simbus/sim_bus.h"

namespace {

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

class Edits {
  public:
    Edits(const uint8_t* data, size_t size) : in_(data, size) {}

    void apply(std::vector<Wire>& reports) EXCLUDES(mutex_) {
        korvel::MutexLock lock(mutex_);
        std::vector<Wire> out;
        for (Wire wire : reports) {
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
                    wire[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(wire.data(), 63));
                }
            }
            if ((op & 16) != 0) {
                wire.resize(in_.next() % 81, 0);
            }
            out.push_back(wire);
        }
        reports.swap(out);
    }
    bool used() EXCLUDES(mutex_) {
        korvel::MutexLock lock(mutex_);
        return in_.empty();
    }

  private:
    korvel::Mutex mutex_;
    Reader in_ GUARDED_BY(mutex_);
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    korvel::fuzz::setStrictHost(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvel::fuzz::startPlugin();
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
    simbus::SimBus& bus = simbus::SimBus::instance();
    bus.attach(kPort, board);  // its arrival pass opens it
    bus.setReportFilter(kPort, [&edits](std::vector<Wire>& reports) { edits.apply(reports); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!edits.used() && std::chrono::steady_clock::now() < deadline) {
        korvel::fuzz::settleEventLoop();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bus.detach(kPort);
    korvel::fuzz::settleEventLoop();
    // The INI file as the sound boards left it, so that every input's board takes the
    // same third section and the file does not grow over the run.
    static const std::string ini = readFile(kIni);
    writeFile(kIni, ini);
    korvel::forgetRememberedSections();
    return 0;
}
