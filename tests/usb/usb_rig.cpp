/*
 * Puts gadget boards on the dummy USB bus for the tests and provides the test program's entry
 * point. A Gadget runs the korvel-gadget executable over two pipes: commands go in as text lines,
 * and answers come back mixed with notices that readOutput turns into counters and flags. The
 * enumeration helpers find a board by its serial, and Gadget uses them to wait until its board has
 * appeared or gone. Child runs this same executable again with --child, which main passes to
 * runChild instead of the tests, so a second process, if need be as nobody, can hold or list
 * boards.
 */
#include "usb_rig.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "link/board_ids.h"
#include "support/process_counts.h"
#include "support/wait_until.h"

#ifndef KORVEL_GADGET
#error "KORVEL_GADGET must name the korvel-gadget executable"
#endif

namespace korvel::usbrig {
namespace {

constexpr auto kPollStep = 20ms;
// A new board on a loaded machine under emulation: the kernel, udev and the gadget all
// take their time, so this is generous; a board that never comes still fails.
constexpr auto kComeUp = 120s;

// Waits (bounded) until udev has handled every event, so that the new board's rules and
// the kernel's HID driver are done with it before a test opens it.
void settleUdev() {
    // A failure is recorded but does not stop the caller, so the test goes on.
    if (std::system("udevadm settle --timeout=120 >/dev/null 2>&1") != 0) {
        ADD_FAILURE() << "udev did not settle within 120 s";
    }
}

// Keeps the low byte of each character, which is enough to compare ASCII serials.
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// On success the caller owns both descriptors: `*in` writes to the child's standard input, `*out`
// reads its standard output. If a pipe cannot be made, neither is set.
pid_t spawn(const std::vector<std::string>& args, int* in, int* out) {
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps these ends out of children spawned later. One that inherited the write
    // end of another child's input would keep that child from seeing end of file. The dup2 copies
    // on 0 and 1 do not carry the flag.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit leaves out the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // If the parent kept its copy of the child's output end, reading would never report end of
    // file after the child's death.
    close(toChild[0]);
    close(fromChild[1]);
    *in = toChild[1];
    *out = fromChild[0];
    return pid;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path);
    file << text << '\n';
    // Flushed before the check, since the kernel refuses a bad value only when the write reaches
    // it.
    file.flush();
    return static_cast<bool>(file);
}

}  // namespace

// Bytes after the newline stay in `buffered` for the next call: a chunk "bound\nin 3\n" gives
// "bound" now and "in 3" next time without reading `fd`. Time-out, end of file and a read error
// all give nullopt, and an unfinished line is kept.
std::optional<std::string> readLine(int fd, std::string& buffered,
                                    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const size_t end = buffered.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The remaining time is tested first because poll takes a negative time-out as no limit at
        // all.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return std::nullopt;
        }
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        buffered.append(chunk, static_cast<size_t>(n));
    }
}

BoardSetup boardA() {
    std::string product = "Korvel extended board, product string longer than 64 characters";
    // The text has 63 characters; seven dots bring it to 70.
    product.resize(70, '.');
    return {"korvel_a",  "dummy_udc.0", "extended", kExtendedBoardProductId,
            "KV-A-0001", product,       true};
}

BoardSetup boardB() {
    return {"korvel_b",  "dummy_udc.1",      "poe", kPoeBoardProductId,
            "KV-B-0002", "Korvel PoE board", false};
}

// Uses the same UDC as boardA, and a UDC takes one gadget at a time, so the two cannot be plugged
// in together.
BoardSetup boardC() {
    return {"korvel_c",  "dummy_udc.0",        "basic", kBasicBoardProductId,
            "KV-C-0003", "Korvel basic board", false};
}

// For example, ('E', 2) gives serial KV-E-0003, name korvel_e2 and dummy_udc.2, so the guest needs
// at least index + 1 UDCs.
BoardSetup sideBySide(char letter, int index) {
    char serial[24];  // room for any int, so -O1 -Werror sees no cut
    std::snprintf(serial, sizeof serial, "KV-%c-%04d", letter, index + 1);
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    return {std::string("korvel_") + lower + std::to_string(index),
            "dummy_udc." + std::to_string(index),
            "extended",
            kExtendedBoardProductId,
            serial,
            "Korvel extended board",
            false};
}

std::array<unsigned char, kMessageSize + 1> infoRequest() {
    UsbDioMessage message;
    message[1] = 1;
    message.seal();
    // Byte 0 stays zero and the message starts at byte 1, hence the extra byte.
    std::array<unsigned char, kMessageSize + 1> report{};
    std::copy(message.bytes.begin(), message.bytes.end(), report.begin() + 1);
    return report;
}

long msSince(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::vector<Record> enumerateAll() {
    std::vector<Record> records;
    usbhid::hid_device_info* list = usbhid::hid_enumerate(0, 0);
    for (const usbhid::hid_device_info* d = list; d != nullptr; d = d->next) {
        records.push_back({d->path, d->port_name, d->vendor_id, d->product_id, d->serial_number,
                           d->manufacturer_string, d->product_string, d->release_number,
                           d->interface_number});
    }
    usbhid::hid_free_enumeration(list);
    return records;
}

std::vector<Record> recordsOf(const std::string& serial) {
    std::vector<Record> mine;
    for (Record& r : enumerateAll()) {
        // A record without a serial is passed over, so a board this user may not open is not found
        // here.
        if (r.serial && narrow(*r.serial) == serial) {
            mine.push_back(std::move(r));
        }
    }
    return mine;
}

bool waitListed(const std::string& serial, std::chrono::milliseconds limit) {
    return test::waitUntil([&] { return !recordsOf(serial).empty(); }, limit, kPollStep);
}

bool waitGone(const std::string& serial, std::chrono::milliseconds limit) {
    return test::waitUntil([&] { return recordsOf(serial).empty(); }, limit, kPollStep);
}

// The path holds bus and address in hexadecimal, the node name in decimal: a path starting "1:1f"
// gives /dev/bus/usb/001/031.
std::string nodeOfPath(const std::string& path) {
    unsigned bus = 0;
    unsigned address = 0;
    std::sscanf(path.c_str(), "%x:%x", &bus, &address);
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", bus, address);
    return node;
}

Gadget::Gadget(BoardSetup setup) : setup_(std::move(setup)) {
    std::vector<std::string> args = {KORVEL_GADGET, "--name",    setup_.name,   "--udc",
                                     setup_.udc,    "--model",   setup_.model,  "--serial",
                                     setup_.serial, "--product", setup_.product};
    if (setup_.altSetting) {
        args.push_back("--alt-setting");
    }
    args.insert(args.end(), {"--shape", setup_.shape});
    pid_ = spawn(args, &in_, &out_);
    // The server's "enabled" may come before or after its parent's "bound".
    const auto deadline = std::chrono::steady_clock::now() + kComeUp;
    // readOutput notes an "enabled" that arrives during this loop, so waitEnabled then returns at
    // once.
    bool bound = false;
    while (pid_ > 0 && !bound) {
        const std::optional<std::string> line = readOutput(deadline);
        if (!line) {
            break;
        }
        bound = *line == "bound";
    }
    // Each of the three waits has its own 120 s. A board of shape "vendor" is not looked for in
    // the list.
    if (!bound || !waitEnabled(kComeUp) ||
        (setup_.shape != "vendor" && !waitListed(setup_.serial, kComeUp))) {
        ADD_FAILURE() << "board " << setup_.serial << " did not come up";
    }
    settleUdev();
}

// Nothing here sets enabled_ back, so after unplug() and plug() this does not tell whether the
// board has returned; waitListed does.
bool Gadget::waitEnabled(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!enabled_) {
        if (!readOutput(deadline)) {
            return false;
        }
    }
    return true;
}

// Gadget's waits and commands all read through here, so no notice is lost whichever of them meets
// it. "in 12" sets sent_ to 12, a running total, while each "reset" adds one. The line is returned
// in every case.
std::optional<std::string> Gadget::readOutput(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    std::optional<std::string> line = readLine(out_, buffered_, left);
    unsigned count = 0;
    if (line && std::sscanf(line->c_str(), "in %u", &count) == 1) {
        sent_ = count;
    } else if (line && *line == "enabled") {
        enabled_ = true;
    } else if (line && *line == "reset") {
        ++resets_;
    }
    return line;
}

// sent_ is only as fresh as the last line read. A command() just before brings it up to date, as
// it reads all lines ahead of its answer.
bool Gadget::waitSent(unsigned count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sent_ < count) {
        if (!readOutput(deadline)) {
            return false;
        }
    }
    return true;
}

// Returns the first line that is not a notice, or an empty string if the write fails or time runs
// out. Answers carry no mark of their command, so send one at a time.
std::string Gadget::command(const std::string& line, std::chrono::milliseconds limit) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return "";
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::optional<std::string> answer = readOutput(deadline);
        if (!answer) {
            return "";
        }
        if (answer->rfind("in ", 0) != 0 && *answer != "enabled" && *answer != "reset") {
            return *answer;
        }
    }
}

bool Gadget::setInput(size_t index, bool level) {
    return command("input " + std::to_string(index) + " " + (level ? "1" : "0")) == "ok";
}

bool Gadget::setPoint(int type, size_t index, uint16_t level) {
    return command("point " + std::to_string(type) + " " + std::to_string(index) + " " +
                   std::to_string(level)) == "ok";
}

// to_string widens the code to int, so -5 is sent as the text "-5", not as a character.
bool Gadget::sendErrorNotice(int8_t code) {
    return command("notice " + std::to_string(code)) == "ok";
}

bool Gadget::sendInputReports(int count) {
    return command("burst " + std::to_string(count)) == "ok";
}

// The output pipe stays open until the process has ended, so its last lines still have a reader.
// Waiting for the board to leave the list keeps it out of the next test and frees its UDC.
Gadget::~Gadget() {
    close(in_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    close(out_);
    EXPECT_TRUE(waitGone(setup_.serial)) << setup_.serial << " still listed";
}

// An empty UDC name unbinds the gadget but leaves its process and configuration in place, so
// plug() can bind it again. Neither waits for the bus: callers follow with waitGone or waitListed.
void Gadget::unplug() {
    writeFile("/sys/kernel/config/usb_gadget/" + setup_.name + "/UDC", "");
}

void Gadget::plug() {
    writeFile("/sys/kernel/config/usb_gadget/" + setup_.name + "/UDC", setup_.udc);
}

void OpenedBoard::SetUp() {
    const std::vector<Record> records = recordsOf(board_.setup().serial);
    // With two records for one serial, path_ could name either.
    ASSERT_EQ(records.size(), 1u);
    path_ = records[0].path;
    portName_ = records[0].portName;
    device_ = usbhid::hid_open_path(path_.c_str(), nullptr);
    ASSERT_NE(device_, nullptr);
}

void OpenedBoard::TearDown() {
    usbhid::hid_close(device_);
}

Child::Child(const std::vector<std::string>& args) {
    // "--child" has to come first, since main looks for it in argv[1] only.
    std::vector<std::string> all = {"/proc/self/exe", "--child"};
    all.insert(all.end(), args.begin(), args.end());
    pid_ = spawn(all, &in_, &out_);
}

Child::~Child() {
    finish();
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds limit) {
    // Qualified because the plain name would mean this member function.
    return usbrig::readLine(out_, buffered_, limit);
}

void Child::writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) < 0) {
        ADD_FAILURE() << "child input closed";
    }
}

// Closing the input comes before waitpid: childHold keeps its board until end of file, so the
// other order would wait forever. Returns -1 if a signal ended the child or if finish() has
// already run, which lets the destructor call it again.
int Child::finish() {
    if (pid_ <= 0) {
        return -1;
    }
    close(in_);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(out_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

bool becomeNobody() {
    const passwd* nobody = getpwnam("nobody");
    // The group goes first: once setuid has given up root, setgid would be refused.
    return nobody != nullptr && setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
}

// The "error" line tells the parent that the open attempt is over, and is flushed because stdout
// is a pipe. A failed open shows only in that line; the exit status is 0 either way.
int childHold(usbhid::hid_device* device, int error) {
    std::printf("error %d\n", error);
    std::fflush(stdout);
    if (device != nullptr) {
        char byte;
        // Lines sent by the parent are read and dropped; only closing the pipe releases the board.
        while (read(0, &byte, 1) > 0) {
        }
        usbhid::hid_close(device);
        std::printf("closed\n");
        std::fflush(stdout);
    }
    return 0;
}

int childOpenPath(const char* path) {
    int error = 1;
    usbhid::hid_device* device = usbhid::hid_open_path(path, &error);
    return childHold(device, error);
}

// Polls every 2 ms: it must have the board before the plug-in's arrival pass does.
int childHoldSerial(const std::string& serial) {
    std::vector<Record> records;
    if (!test::waitUntil(
            [&] {
                // The records that end the wait are kept for the open below, saving a second
                // enumeration.
                records = recordsOf(serial);
                return !records.empty();
            },
            30s, 2ms)) {
        std::printf("error not listed\n");
        return 0;
    }
    int error = 1;
    usbhid::hid_device* device = usbhid::hid_open_path(records.front().path.c_str(), &error);
    return childHold(device, error);
}

// Counts records and readable serials apart: two boards this user may not open give "records 2
// serials 0".
int childEnumerate() {
    size_t records = 0;
    size_t serials = 0;
    usbhid::hid_device_info* list = usbhid::hid_enumerate(kBoardVendorId, 0);
    for (const usbhid::hid_device_info* d = list; d != nullptr; d = d->next) {
        ++records;
        serials += d->serial_number.has_value();
    }
    usbhid::hid_free_enumeration(list);
    std::printf("records %zu serials %zu\n", records, serials);
    return 0;
}

}  // namespace

// Exit status 2 means no known command or a missing argument, 3 that the switch to nobody failed.
// "--nobody" counts only as the last argument, and is obeyed before any USB call so that access is
// judged for that user.
int runChild(int argc, char** argv) {
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (args.empty()) {
        return 2;
    }
    if (args.back() == "--nobody" && !becomeNobody()) {
        return 3;
    }
    int status = 2;
    if (args[0] == "open-path" && args.size() >= 2) {
        status = childOpenPath(args[1].c_str());
    } else if (args[0] == "hold-serial" && args.size() >= 2) {
        status = childHoldSerial(args[1]);
    } else if (args[0] == "enumerate") {
        status = childEnumerate();
    }
    usbhid::hid_exit();
    return status;
}

namespace {
size_t gThreadsAtStart = 0;
}

size_t threadsAtStart() {
    return gThreadsAtStart;
}

}  // namespace korvel::usbrig

int main(int argc, char** argv) {
    // A gadget or child that has died fails the test that writes to it, not the suite.
    signal(SIGPIPE, SIG_IGN);
    // Checked before GoogleTest starts, so a child never runs the tests.
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) {
        return korvel::usbrig::runChild(argc, argv);
    }
    // ThreadSanitizer starts its own thread with the first thread created; count it in.
    std::thread([] {}).join();
    // Taken before any test has run, as the baseline that threadsAtStart() returns.
    korvel::usbrig::gThreadsAtStart = korvel::test::entriesOf("/proc/self/task");
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    korvel::usbhid::hid_exit();
    return status;
}
