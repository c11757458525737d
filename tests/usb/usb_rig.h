// The USB test guest's side of the rig: simulated boards on the dummy USB bus (each a
// korvel-gadget process on its own UDC), plug and unplug, child processes of this test
// executable, and waits for what the kernel and udev do asynchronously; also the fixture
// of the tests that talk to one opened board through the HID layer.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/hid_access.h"
#include "link/usb_dio_message.h"

namespace korvel::usbrig {

using namespace std::chrono_literals;

struct BoardSetup {
    std::string name;   // configfs gadget name
    std::string udc;    // its own UDC, hence its own bus and port name
    std::string model;  // firmware model: basic, extended or poe
    uint16_t productId;
    std::string serial;
    std::string product;
    bool altSetting;  // HID interface with an alternate setting: its path is listed twice
    // The descriptors of a broken device (korvel-gadget --shape): "vendor" is not listed
    // by the HID layer, so the rig does not wait for that.
    std::string shape = "hid";
};

// An extended board with a 70-character product string and an alternate setting, on the
// first UDC; a PoE board on the second; a basic board on the first.
BoardSetup boardA();
BoardSetup boardB();
BoardSetup boardC();
// Extended boards side by side, each on a UDC of its own: `index` picks the UDC (0 to 11),
// `letter` the run of serials ('F' gives KV-F-0001 for index 0).
BoardSetup sideBySide(char letter, int index);

// A copy of one enumeration record.
struct Record {
    std::string path;
    std::optional<std::string> portName;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::optional<std::wstring> serial;
    std::optional<std::wstring> manufacturer;
    std::optional<std::wstring> product;
    uint16_t release = 0;
    int interface = -1;
};

// hid_enumerate(0, 0) as records.
std::vector<Record> enumerateAll();
// Records of the board with this serial.
std::vector<Record> recordsOf(const std::string& serial);

// libusb hears of plugs and unplugs through udev, on its own thread, and tells this
// process nothing; these poll the enumeration until it agrees or `limit` passes.
bool waitListed(const std::string& serial, std::chrono::milliseconds limit = 30s);
bool waitGone(const std::string& serial, std::chrono::milliseconds limit = 30s);

std::wstring wide(const std::string& text);

// A 65-byte output report: report number 0 and a sealed information request (command 1).
std::array<unsigned char, kMessageSize + 1> infoRequest();

long msSince(std::chrono::steady_clock::time_point start);

// The next line from `fd` (without its newline), keeping the rest in `buffered`; none at
// the end of input or when `limit` passes.
std::optional<std::string> readLine(int fd, std::string& buffered, std::chrono::milliseconds limit);

// A running korvel-gadget: once the constructor returns, the board is plugged in, the
// host has configured it, it is listed, and udev is done with it.
class Gadget final {
  public:
    explicit Gadget(BoardSetup setup);
    ~Gadget();  // stops the gadget and waits until the board has left the enumeration
    Gadget(const Gadget&) = delete;
    Gadget& operator=(const Gadget&) = delete;

    const BoardSetup& setup() const { return setup_; }
    bool running() const { return pid_ > 0; }
    // Waits until the host has taken `count` input reports from the board since it started.
    bool waitSent(unsigned count, std::chrono::milliseconds limit = 30s);
    // Reports the host has taken, as far as the gadget's output has been read (command and
    // waitSent read it; a command's answer comes after every count printed before it).
    unsigned sent() const { return sent_; }
    // Times the board's watchdog restarted it (it left the bus and came back), as far as
    // the gadget's output has been read.
    unsigned resets() const { return resets_; }
    // Unbinds or binds the gadget's UDC: the board is pulled out or plugged back into the
    // same port. Neither waits for the host to notice.
    void unplug();
    void plug();

    // One control command of the gadget (tools/gadget/control.h) and its answer, "ok" or
    // "refused ..."; empty when none came within `limit`.
    std::string command(const std::string& line, std::chrono::milliseconds limit = 30s);
    // The board's own changes, true once the board has taken them. A change of an input
    // makes the board send an input report; levels are raw (an input at rest reads 1).
    bool setInput(size_t index, bool level);
    bool setPoint(int type, size_t index, uint16_t level);
    bool sendErrorNotice(int8_t code);
    bool sendInputReports(int count);  // of window 0, changing nothing

  private:
    // The next line of the gadget's output, with "in N" and "enabled" noted on the way.
    std::optional<std::string> readOutput(std::chrono::steady_clock::time_point deadline);
    // Until the host has configured the board (the gadget's "enabled").
    bool waitEnabled(std::chrono::milliseconds limit);

    BoardSetup setup_;
    pid_t pid_ = -1;
    int in_ = -1;   // its stdin: control commands
    int out_ = -1;  // its stdout: "bound", then "in N" per report taken and command answers
    std::string buffered_;
    unsigned sent_ = 0;
    unsigned resets_ = 0;
    bool enabled_ = false;
};

// A PoE board on the bus, opened through the HID layer by its path for the test, which may
// close and open `device_` again; whatever it holds at the end is closed.
class OpenedBoard : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    Gadget board_{boardB()};
    std::string path_;
    std::optional<std::string> portName_;
    usbhid::hid_device* device_ = nullptr;
};

// This test executable started again in its child mode (see runChild). Lines go both
// ways through pipes.
class Child final {
  public:
    explicit Child(const std::vector<std::string>& args);
    ~Child();  // closes its input and waits for it
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line it prints, without the newline; none when it ends or `limit` passes.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = 30s);
    void writeLine(const std::string& line);
    // Closes its input and returns its exit status (-1 when it did not exit normally).
    int finish();

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// Child mode, for what must happen in another process:
//   --child open-path PATH [--nobody]  prints "error N"; holds an opened device
//                                      until its input ends, then prints "closed".
//   --child hold-serial SERIAL         waits up to 30 s until the board is listed, opens
//                                      it at once, then as open-path.
//   --child enumerate [--nobody]       prints "records N serials M" for the boards'
//                                      vendor id.
// With --nobody it first becomes user nobody.
int runChild(int argc, char** argv);

// Threads of this process when main started (sanitizers may run one of their own).
size_t threadsAtStart();

// The usbfs node of the device in `path` ("bbbb:aaaa:ii").
std::string nodeOfPath(const std::string& path);

}  // namespace korvel::usbrig
