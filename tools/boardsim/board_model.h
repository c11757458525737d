// BoardModel: the firmware of one simulated digital-I/O board, i.e. the board's side of
// every 64-byte exchange. It shares no code with the plug-in (own CRCs, own bit packing)
// so that one mistake cannot hide on both sides of the protocol.
//
// Transport-neutral: a transport (the simulated bus, a FunctionFS gadget) hands it every
// output report with receive() and drains its outbox. Every outgoing report carries the
// steady-clock moment at which it is due (immediate, or later for a late-reply fault;
// reports leave in order, so a late one holds back those behind it). The notify callback
// says "the outbox changed": the transport then looks at nextDue() and calls takeDue()
// once that moment has come. Test code may change inputs or inject faults from any thread.
//
// Locking: one state mutex guards everything but the notify callback, which has its own
// mutex and is called with the state mutex released. Lock order: notify mutex, then
// whatever the callback takes. The callback must not call back into the model.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace boardsim {

using Clock = std::chrono::steady_clock;
using Report = std::array<uint8_t, 64>;

// Point codes of the IO layout as the firmware knows them.
namespace code {
constexpr uint8_t Input = 0, Output = 1, Button = 2, PsAlarm = 3, RaidLed = 4, Watchdog = 5,
                  PoeEnable = 6, PoeReset = 7, PoeStatus = 8, PoeVoltage = 9, PoeCurrent = 10,
                  PoeTemperature = 11, PoeMaxPower = 12, Relay = 0x41;
}

enum class Protocol { Basic, Extended };

// How a board treats command 5 (IO layout).
enum class LayoutCommand { Answer, Silent, Error };

// A fault applied to replies. The first active fault whose command matches a request
// applies to its reply; `count` replies, or all while it stays (-1).
struct ReplyFault {
    int command = -1;                    // -1: any command
    int count = -1;                      // replies it applies to; -1 until clearFaults
    bool silent = false;                 // no reply at all
    std::chrono::milliseconds delay{0};  // late reply
    bool badCheck = false;               // wrong check byte
    bool noPreamble = false;             // byte 0 not 0xAA (check byte over the damaged bytes)
    int8_t status = 0;                   // nonzero: this status instead of the real result
    int reportsBefore = 0;               // input reports sent just ahead of the reply

    static ReplyFault silence(int command = -1, int count = -1) {
        ReplyFault f = make(command, count);
        f.silent = true;
        return f;
    }
    static ReplyFault late(std::chrono::milliseconds delay, int command = -1, int count = 1) {
        ReplyFault f = make(command, count);
        f.delay = delay;
        return f;
    }
    static ReplyFault badCheckByte(int command = -1, int count = 1) {
        ReplyFault f = make(command, count);
        f.badCheck = true;
        return f;
    }
    static ReplyFault missingPreamble(int command = -1, int count = 1) {
        ReplyFault f = make(command, count);
        f.noPreamble = true;
        return f;
    }
    static ReplyFault withStatus(int8_t status, int command = -1, int count = -1) {
        ReplyFault f = make(command, count);
        f.status = status;
        return f;
    }
    static ReplyFault burstBefore(int reports, int command = -1, int count = 1) {
        ReplyFault f = make(command, count);
        f.reportsBefore = reports;
        return f;
    }

  private:
    static ReplyFault make(int command, int count) {
        ReplyFault f;
        f.command = command;
        f.count = count;
        return f;
    }
};

// One request as the board received it.
struct ReceivedReport {
    Clock::time_point when;
    Report bytes;
};

// One state exchange (command 2 or 6) as the board saw it; the window is the request's.
struct StateExchange {
    Clock::time_point when;
    uint8_t command = 0;
    bool write = false;
    uint16_t offset = 0;  // always 0 for command 2, which carries no offset
    std::vector<uint8_t> window;
};

// USB descriptors a transport presents for the board.
struct UsbIdentity {
    uint16_t vendorId = 0x04D8;
    uint16_t productId = 0;
    std::string serial;
    std::string product;
    std::string manufacturer = "Pelko";
};

class BoardModel final {
  public:
    // Point levels are raw, as in the state report: 0/1 for a bit, 0..65535 for a word.
    // Bit points start at 1 (an open contact; the plug-in's logical 0), words at 0.

    // 8 inputs, 4 outputs with a relay at point 0; basic protocol, no command 5.
    static std::shared_ptr<BoardModel> basic();
    // Inputs, outputs with a relay, buttons, power-supply alarms, RAID LEDs, a watchdog.
    static std::shared_ptr<BoardModel> extended();
    // Extended board with `ports` PoE ports: enable, reset, status, voltage, current,
    // temperature and max-power points per port; without a watchdog point if asked.
    static std::shared_ptr<BoardModel> poe(int ports = 4, bool watchdog = true);

    explicit BoardModel(Protocol protocol);
    ~BoardModel();
    BoardModel(const BoardModel&) = delete;
    BoardModel& operator=(const BoardModel&) = delete;

    // --- identity and set-up (builder style) ---
    BoardModel& setSerial(const std::string& serial);  // USB serial and block serial
    BoardModel& setUsbSerial(const std::string& serial);
    BoardModel& setBoardSerial(const std::string& serial);  // block bytes 1..64
    BoardModel& setName(const std::string& name);           // block bytes 65..128
    BoardModel& setBlockText(const std::string& text);      // block bytes 129..144
    BoardModel& setProductString(const std::string& product);
    BoardModel& setProductId(uint16_t productId);
    BoardModel& setTypeText(const std::string& text);  // info reply byte 9
    BoardModel& setFirmware(const std::string& text);  // info reply byte 19
    BoardModel& setFlags(uint32_t flags);              // info reply bytes 36..39
    BoardModel& setInfoValue(uint32_t value);          // info reply bytes 44..47
    // Replaces the points; levels start as described above. A basic board's report must
    // fit its 27-byte window (the fallback bitmap has room for 216 points).
    BoardModel& setLayout(const std::vector<uint8_t>& codes);
    BoardModel& setLayoutCommand(LayoutCommand mode);
    // Whether input changes are sent unasked (command 4 / 7). On by default.
    BoardModel& setUnsolicitedReports(bool on);
    // Whether a reply carries the request's bytes back (offsets, lengths, flags) around its
    // own fields. On by default; off, a reply holds only command, status and its own
    // fields, the rest zero, as from firmware that builds every reply afresh.
    BoardModel& setEchoesRequests(bool on);

    Protocol protocol() const;
    UsbIdentity identity() const;
    std::vector<uint8_t> layout() const;
    // The 147-byte configuration block as the board would send it (faults included).
    std::vector<uint8_t> configBlock() const;

    // --- IO points; type is the list (a relay is in list 1), index within it ---
    size_t pointCount(uint8_t type) const;
    std::optional<uint16_t> point(uint8_t type, size_t index) const;
    // Sets a level; a change of a read-only point queues an input report (byte 3 of every
    // input report counts them, mod 256). False when the point does not exist.
    bool setPoint(uint8_t type, size_t index, uint16_t level);
    bool setInput(size_t index, bool level) { return setPoint(code::Input, index, level); }
    bool setButton(size_t index, bool level) { return setPoint(code::Button, index, level); }
    // The whole state report.
    std::vector<uint8_t> image() const;
    size_t reportSize() const;

    // --- faults and unasked messages ---
    void addFault(const ReplyFault& fault);
    void clearFaults();
    void setBlockCrcBroken(bool broken);
    void setBlockPreamble(uint8_t preamble);
    void setWatchdogResetFlag(bool set);  // info reply byte 48; stays set until cleared here
    void sendErrorNotice(int8_t code);    // command 0
    void sendInputReports(int count);     // a burst of input reports of window 0
    // Any message; sealed (preamble and check byte) unless `seal` is false.
    void sendRaw(const Report& bytes, bool seal = true);
    // An input report every `period` until 0 is given.
    void setChatter(std::chrono::milliseconds period);

    // --- the hardware watchdog ---
    // Watchdog point 0 holds a time-out in milliseconds. A write that changes it arms the
    // watchdog with the new value (0 disarms); when it runs out, the board resets: its
    // writable points go to rest, its outbox is dropped, the watchdog-reset flag is set,
    // and takeReset() tells the transport, which takes the board off the bus and plugs it
    // in again. The watchdog runs on the board's own clock: the steady clock, moved ahead
    // by advanceClock (tests need not wait 35 s).
    void advanceClock(std::chrono::milliseconds by);
    // Whether the watchdog is armed, and how often it was armed or re-armed.
    bool watchdogArmed() const;
    int watchdogArmings() const;
    int watchdogResets() const;
    // True once after each reset (transport side).
    bool takeReset();

    // --- what the board saw ---
    std::vector<ReceivedReport> received() const;
    std::vector<StateExchange> stateExchanges() const;
    void clearRecords();

    // --- transport side ---
    // One output report: the 64 message bytes (no report number). Other lengths are
    // recorded and answered with status -2.
    void receive(const uint8_t* report, size_t length);
    // Due time of the oldest queued report, if any.
    std::optional<Clock::time_point> nextDue() const;
    // Every queued report due at `now`, oldest first.
    std::vector<Report> takeDue(Clock::time_point now);
    // The same into `due` (emptied first), whose capacity a transport keeps and reuses.
    void takeDue(Clock::time_point now, std::vector<Report>& due);
    // Drops queued reports, stops chatter and the watchdog (the board lost power).
    void dropPending();
    // Called whenever the outbox changed. Replacing it waits for a running call to end.
    void setNotify(std::function<void()> notify) EXCLUDES(notifyMutex_);
    // Called with a line for people when the board resets a PoE port or itself (its
    // watchdog), with the state mutex released, like the notify callback.
    void setAnnounce(std::function<void(const std::string&)> announce) EXCLUDES(notifyMutex_);

  private:
    struct State;

    void notify() EXCLUDES(mutex_, notifyMutex_);
    void announce() EXCLUDES(mutex_, notifyMutex_);
    void takeDueLocked(Clock::time_point now, std::vector<Report>& due) EXCLUDES(mutex_);

    // Never held together: the state mutex is released before the notify callback runs.
    mutable korvel::Mutex mutex_;
    std::unique_ptr<State> state_ PT_GUARDED_BY(mutex_);
    korvel::Mutex notifyMutex_;  // held while the callback runs
    std::function<void()> notify_ GUARDED_BY(notifyMutex_);
    std::function<void(const std::string&)> announce_ GUARDED_BY(notifyMutex_);
};

}  // namespace boardsim
