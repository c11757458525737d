/*
 * Plays a board's side of the 64-byte exchange: a request is recorded, checked and run against the
 * point image, and the reply is sealed and queued with a due time. State does this work and holds
 * the shared data, while BoardModel's methods lock the state mutex around it. No thread runs here:
 * chatter and the watchdog move on only when the transport passes in a request or draws due
 * reports, so it has to come back at the moment nextDue names. The notify and announce callbacks
 * run after the state mutex has been released.
 */
#include "boardsim/board_model.h"

#include <algorithm>
#include <cstring>

#include "boardsim/firmware_crc.h"
#include "boardsim/point_image.h"
#include "boardsim/ring.h"

namespace boardsim {

namespace {

constexpr uint8_t kPreamble = 0xAA;
// Both the index of the check byte and the number of bytes it covers (0..62).
constexpr size_t kCheck = 63;
constexpr size_t kBlockSize = 147;
constexpr size_t kBlockPiece = 51;      // most block bytes one reply carries (12..62)
constexpr size_t kLayoutPiece = 57;     // codes per layout reply (6..62)
constexpr size_t kBasicWindow = 27;     // bytes 35..61
constexpr size_t kExtendedWindow = 56;  // bytes 7..62
constexpr size_t kExtendedStep = 54;    // neighbouring windows overlap by two bytes
constexpr size_t kBitmapRoom = 216;     // bytes 8..34 of the command 2 reply
constexpr size_t kRecordLimit = 4096;   // a long-running board keeps only recent history
constexpr size_t kOutboxStart = 64;     // reports queued at once before the outbox grows

// Board status codes it answers with.
constexpr int8_t kStatusSize = -2;
constexpr int8_t kStatusPreamble = -3;
constexpr int8_t kStatusCrc = -6;
constexpr int8_t kStatusRange = -7;
constexpr int8_t kStatusCommand = -8;
constexpr int8_t kStatusValue = -11;

// Low byte first: 0x1234 is stored as 0x34 at `at` and 0x12 at `at + 1`.
void put16(Report& r, size_t at, uint16_t v) {
    r[at] = static_cast<uint8_t>(v & 0xFF);
    r[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(Report& r, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        r[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

uint16_t get16(const Report& r, size_t at) {
    return static_cast<uint16_t>(r[at] | (r[at + 1] << 8));
}

// Zero-terminated when it fits; a text filling its whole field has no terminator.
void putText(uint8_t* field, size_t width, const std::string& text) {
    // Clears the whole field first: replies are built in the request's own buffer, so a short text
    // would otherwise be followed by request bytes.
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

uint8_t checkByte(const Report& r) {
    // Only the low byte of the 16-bit CRC travels in the report. Any change to bytes 0..62 makes
    // it stale, so it has to be computed last.
    return static_cast<uint8_t>(firmwareCrcXmodem(r.data(), kCheck) & 0xFF);
}

void sealReport(Report& r) {
    // The preamble goes in before the check byte, which covers byte 0 too.
    r[0] = kPreamble;
    r[kCheck] = checkByte(r);
}

// A state exchange as the board keeps it: the window in place, not on the heap.
struct ExchangeRecord {
    Clock::time_point when;
    uint8_t command = 0;
    bool write = false;
    uint16_t offset = 0;
    uint8_t length = 0;
    std::array<uint8_t, kExtendedWindow> window{};
};

// The newest record's slot, the oldest one dropped once kRecordLimit are kept.
template <typename T>
T& recordSlot(Ring<T>& records) {
    // Dropping before pushing keeps the ring within kRecordLimit, the size it was built with.
    if (records.size() >= kRecordLimit) {
        records.pop_front();
    }
    return records.pushSlot();
}

}  // namespace

// What the state mutex guards. These methods take no lock themselves: BoardModel holds mutex_
// while it calls them.
struct BoardModel::State final {
    Protocol protocol;
    UsbIdentity identity;
    std::string typeText;
    std::string firmware;
    std::string boardSerial;
    std::string name;
    std::string blockText;
    uint32_t flags = 0;
    uint32_t infoValue = 0;
    std::vector<uint8_t> codes;
    LayoutCommand layoutCommand = LayoutCommand::Answer;
    bool unsolicited = true;
    bool echoes = true;
    PointImage image;

    // Searched in the order added, so an earlier match hides later ones.
    std::vector<ReplyFault> faults;
    bool blockCrcBroken = false;
    uint8_t blockPreamble = kPreamble;
    bool watchdogReset = false;

    Ring<std::pair<Clock::time_point, Report>> outbox{kOutboxStart};  // due times never decrease
    std::chrono::milliseconds chatter{0};
    // Has a meaning only while chatter is above zero.
    Clock::time_point nextChatter;
    uint8_t sequence = 0;  // of input reports

    // Made whole at once, so that recording never allocates (untouched pages cost no memory).
    Ring<ReceivedReport> received{kRecordLimit};
    Ring<ExchangeRecord> exchanges{kRecordLimit};

    // The board's clock runs this far ahead of the steady clock.
    Clock::duration skew{0};
    std::optional<Clock::time_point> watchdogDeadline;  // on the board's clock
    int watchdogArmings = 0;
    int watchdogResets = 0;
    // Set when the watchdog runs out and cleared by takeReset, so it survives until the transport
    // has asked.
    bool resetPending = false;
    std::vector<std::string> said;  // for the announce callback, oldest first

    // The PoE reset levels before a write, kept for the next one (no allocation per write).
    std::vector<std::optional<uint16_t>> resetsBefore;

    // Has to run before the image takes the written window; poeResetsWritten then compares against
    // these levels.
    void notePoeResets() {
        resetsBefore.resize(image.count(code::PoeReset));
        for (size_t i = 0; i < resetsBefore.size(); ++i) {
            resetsBefore[i] = image.get(code::PoeReset, i);
        }
    }

    // After a write: a PoE reset line that left its rest level (1) resets its port.
    void poeResetsWritten() {
        for (size_t i = 0; i < resetsBefore.size(); ++i) {
            const std::optional<uint16_t> after = image.get(code::PoeReset, i);
            // Only a change to 0 counts: 1 to 0 is announced, while 0 to 0 and 0 to 1 are not.
            // Index 0 reads "PoE port 1 (Number 0) reset".
            if (after != resetsBefore[i] && after == 0) {
                said.push_back("PoE port " + std::to_string(i + 1) + " (Number " +
                               std::to_string(i) + ") reset");
            }
        }
    }

    explicit State(Protocol p) : protocol(p) { flags = p == Protocol::Extended ? 1 : 0; }

    bool extended() const { return protocol == Protocol::Extended; }

    std::optional<uint16_t> watchdogLevel() const { return image.get(code::Watchdog, 0); }

    // After a write: a new watchdog value arms (or, 0, disarms) the watchdog.
    void watchdogWritten(std::optional<uint16_t> before, Clock::time_point now) {
        const std::optional<uint16_t> after = watchdogLevel();
        // A board without a watchdog point gives no level and stops here. So does a write of the
        // value already held: repeating 35000 leaves the running deadline where it was.
        if (!after || after == before) {
            return;
        }
        if (*after == 0) {
            watchdogDeadline.reset();
            return;
        }
        // Kept on the board's clock, so that a later advanceClock brings it nearer. At steady time
        // 10 s with a skew of 30 s, a value of 35000 gives 75 s, which watchdogDue turns back into
        // 45 s. Moving the clock 35 s further makes it due at 10 s, which is now.
        watchdogDeadline = now + skew + std::chrono::milliseconds(*after);
        ++watchdogArmings;
    }

    // Steady-clock moment at which the watchdog runs out.
    std::optional<Clock::time_point> watchdogDue() const {
        if (!watchdogDeadline) {
            return std::nullopt;
        }
        return *watchdogDeadline - skew;
    }

    // Resets the board when its watchdog has run out by `now`; true when it did.
    bool expireWatchdog(Clock::time_point now) {
        if (!watchdogDeadline || now + skew < *watchdogDeadline) {
            return false;
        }
        // Clearing the deadline makes this fire once per arming; later calls return false at the
        // check above.
        watchdogDeadline.reset();
        image.restWritable();
        outbox.clear();
        chatter = std::chrono::milliseconds(0);
        watchdogReset = true;
        ++watchdogResets;
        resetPending = true;
        said.push_back("watchdog ran out: the board resets");
        return true;
    }

    void enqueue(const Report& r, Clock::time_point due) {
        // A report never gets an earlier time than the one queued before it: behind a reply due in
        // 100 ms, a report due at once also waits 100 ms. So the front is the earliest, and
        // nextDue and takeDueLocked need to look no further.
        if (!outbox.empty()) {
            due = std::max(due, outbox.back().first);
        }
        outbox.push_back({due, r});
    }

    // Built afresh from the current settings on each call: 1 preamble byte, 64 + 64 + 16 text
    // bytes and 2 CRC bytes make 147. The CRC covers the first 145, preamble included, so a
    // changed preamble still has a matching CRC.
    std::vector<uint8_t> block() const {
        std::vector<uint8_t> b(kBlockSize, 0);
        b[0] = blockPreamble;
        putText(&b[1], 64, boardSerial);
        putText(&b[65], 64, name);
        putText(&b[129], 16, blockText);
        uint16_t crc = firmwareCrcArc(b.data(), 145);
        if (blockCrcBroken) {
            // Flipping one bit guarantees a mismatch; it shows in the high byte, b[146].
            crc ^= 0x0100;
        }
        b[145] = static_cast<uint8_t>(crc & 0xFF);
        b[146] = static_cast<uint8_t>(crc >> 8);
        return b;
    }

    // The window that holds a report byte: always 0 on the basic protocol.
    size_t windowFor(size_t byte) const {
        // Rounds down to a multiple of 54: byte 53 is in window 0, byte 54 in window 54 and byte
        // 110 in window 108. Window 0 reaches byte 55, so a two-byte value starting at byte 53 is
        // still whole in it.
        return extended() ? byte / kExtendedStep * kExtendedStep : 0;
    }

    Report inputReport(size_t offset) {
        Report r{};
        // Each report built uses up a number, and 255 is followed by 0. Build one only to queue
        // it, or the receiver sees a gap.
        r[3] = sequence++;
        if (extended()) {
            r[1] = 7;
            put16(r, 5, static_cast<uint16_t>(offset));
            image.copyOut(offset, &r[7], kExtendedWindow);
        } else {
            r[1] = 4;
            image.copyOut(0, &r[35], kBasicWindow);
        }
        sealReport(r);
        return r;
    }

    void record(Clock::time_point now, uint8_t command, bool write, uint16_t offset,
                const uint8_t* window, size_t len) {
        // Has to run before the exchange writes its answer, because the window passed in lies in
        // the buffer that becomes the reply.
        ExchangeRecord& e = recordSlot(exchanges);
        e.when = now;
        e.command = command;
        e.write = write;
        e.offset = offset;
        // Readers take only this many bytes of the window, so what lies beyond them in the slot
        // does not matter.
        e.length = static_cast<uint8_t>(std::min(len, e.window.size()));
        std::memcpy(e.window.data(), window, e.length);
    }

    // Fills its fields into the request's buffer; bytes it leaves alone, such as 40..43, go back
    // as they came when the board echoes.
    int8_t info(Report& r) const {
        putText(&r[9], 10, typeText);
        putText(&r[19], 17, firmware);
        put32(r, 36, flags);
        put32(r, 44, infoValue);
        r[48] = watchdogReset ? 1 : 0;
        return 0;
    }

    int8_t blockPieceReply(Report& r) const {
        const size_t offset = get16(r, 5);
        const size_t len = r[7];
        // The piece must fit both the reply and the block. Offset 102 with length 45 ends exactly
        // at 147 and is answered; length 46 is refused, and the buffer is left untouched.
        if (len > kBlockPiece || offset + len > kBlockSize) {
            return kStatusValue;
        }
        const std::vector<uint8_t> b = block();
        // Bytes after a short piece read as zero instead of as request bytes.
        std::memset(&r[12], 0, kBlockPiece);
        std::memcpy(&r[12], &b[offset], len);
        return 0;
    }

    int8_t layoutReply(Report& r) const {
        const size_t offset = r[4];
        // The total number of codes, capped at what one byte holds. The reader needs it, because
        // the zero used as filler is also the code of an input: with 60 codes, offset 57 returns
        // three codes and 54 zeros.
        r[5] = static_cast<uint8_t>(std::min<size_t>(codes.size(), 255));
        for (size_t i = 0; i < kLayoutPiece; ++i) {
            r[6 + i] = offset + i < codes.size() ? codes[offset + i] : 0;
        }
        return 0;
    }

    // Command 2: window at 0, plus the point counts and output bitmap for boards that
    // cannot describe their layout with command 5.
    int8_t basicExchange(Report& r, Clock::time_point now) {
        const bool write = r[4] != 0;
        record(now, 2, write, 0, &r[35], kBasicWindow);
        if (write) {
            // The order matters: the old levels are read before the window is taken, and the
            // comparisons follow it. Taken later, the old levels would equal the new ones, and
            // neither the watchdog nor a PoE reset would be noticed.
            const std::optional<uint16_t> before = watchdogLevel();
            notePoeResets();
            image.takeWritable(&r[35], 0, kBasicWindow);
            watchdogWritten(before, now);
            poeResetsWritten();
        }
        size_t outputs = 0;
        // Clears bytes 5..34, since the bitmap below only sets bits. The write flag in byte 4 has
        // been read and stays.
        std::memset(&r[5], 0, 35 - 5);
        // On a basic board bits 4, 5 and 7 of a code are ignored, so 0x11 counts as output 0x01,
        // while the relay's 0x41 passes unchanged. An extended board compares the whole byte.
        const uint8_t mask = extended() ? 0xFF : 0x4F;
        for (size_t i = 0; i < codes.size() && i < kBitmapRoom; ++i) {
            const uint8_t c = codes[i] & mask;
            if (c == code::Output || c == code::Relay) {
                // Point 10, for example, is bit 2 of byte 9. With eight inputs followed by four
                // outputs, byte 9 becomes 0x0F and the counts are 8 and 4.
                r[8 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
                ++outputs;
            }
        }
        // Points beyond the bitmap's room are in neither count. Byte 5 counts everything that is
        // not an output or relay, not just inputs.
        const size_t points = std::min(codes.size(), kBitmapRoom);
        r[5] = static_cast<uint8_t>(points - outputs);
        r[6] = static_cast<uint8_t>(outputs);
        // Copied after the write, so the reply shows the resulting levels, not the requested ones.
        image.copyOut(0, &r[35], kBasicWindow);
        return 0;
    }

    int8_t extendedExchange(Report& r, Clock::time_point now) {
        const bool write = r[4] != 0;
        const size_t offset = get16(r, 5);
        record(now, 6, write, static_cast<uint16_t>(offset), &r[7], kExtendedWindow);
        // Checked before the write, so a refused request changes no point, although it has already
        // been recorded. Offset 0 passes even when the image is empty.
        if (offset != 0 && offset >= image.size()) {
            return kStatusRange;
        }
        if (write) {
            const std::optional<uint16_t> before = watchdogLevel();
            notePoeResets();
            image.takeWritable(&r[7], offset, kExtendedWindow);
            watchdogWritten(before, now);
            poeResetsWritten();
        }
        image.copyOut(offset, &r[7], kExtendedWindow);
        return 0;
    }

    // Runs a request that passed the frame checks, turning `r` into the reply in place. The result
    // is the status that handle puts in byte 2.
    int8_t execute(Report& r, Clock::time_point now) {
        switch (r[1]) {
            case 1:
                return info(r);
            case 2:
                return basicExchange(r, now);
            case 3:
                return blockPieceReply(r);
            case 5:
                if (layoutCommand == LayoutCommand::Error) {
                    return kStatusCommand;
                }
                return layoutReply(r);
            case 6:
                // A basic board refuses command 6 just like an unknown command.
                return extended() ? extendedExchange(r, now) : kStatusCommand;
            default:
                return kStatusCommand;
        }
    }

    // A reply of a board that does not echo: only the bytes each command answers with.
    static Report withoutEcho(const Report& r) {
        // Byte 2 stays zero here, because handle writes the status after this call.
        Report out{};
        out[1] = r[1];
        const auto keep = [&](size_t from, size_t to) {  // bytes from..to, inclusive
            std::copy(r.begin() + static_cast<std::ptrdiff_t>(from),
                      r.begin() + static_cast<std::ptrdiff_t>(to) + 1,
                      out.begin() + static_cast<std::ptrdiff_t>(from));
        };
        switch (r[1]) {
            case 1:
                keep(9, 39);  // texts and flags; the request's time at 40..43 is not sent back
                keep(44, 48);
                break;
            case 2:
                keep(5, 6);
                keep(8, 61);
                break;
            case 3:
                keep(12, 62);
                break;
            case 5:
                keep(5, 62);
                break;
            case 6:
                keep(7, 62);
                break;
            default:
                break;
        }
        return out;
    }

    // The fault for this reply, consumed; a plain reply when none applies.
    ReplyFault takeFault(uint8_t command) {
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            // A fault with count 0 is spent, and a negative command matches every request.
            if (it->count == 0 || (it->command >= 0 && it->command != command)) {
                continue;
            }
            // Copied first, because erasing the entry invalidates the iterator. A count of 2
            // serves two replies and is then removed; -1 is not counted down and stays until
            // clearFaults.
            ReplyFault f = *it;
            if (it->count > 0 && --it->count == 0) {
                faults.erase(it);
            }
            return f;
        }
        return ReplyFault{};
    }

    // Answers one output report; false when nothing was queued.
    bool handle(const uint8_t* data, size_t length, Clock::time_point now) {
        // Comes before everything else, so a request arriving after the deadline is neither
        // recorded nor executed.
        if (expireWatchdog(now)) {
            return false;  // restarting: the request is lost
        }
        Report r{};
        // A short request is padded with zeros and a long one cut at 64 bytes. It is recorded
        // before the checks, so malformed requests show up in received() as well.
        std::memcpy(r.data(), data, std::min(length, r.size()));
        recordSlot(received) = ReceivedReport{now, r};

        int8_t status = 0;
        // The first failed check decides the status. A malformed request is not executed but still
        // gets a reply.
        if (length != r.size()) {
            status = kStatusSize;
        } else if (r[0] != kPreamble) {
            status = kStatusPreamble;
        } else if (r[kCheck] != checkByte(r)) {
            status = kStatusCrc;
        } else if (r[1] == 5 && layoutCommand == LayoutCommand::Silent) {
            // Leaves before takeFault, so an unanswered layout request does not use up a fault's
            // count.
            return false;
        } else {
            status = execute(r, now);
        }
        // Taken after execution: a silent fault loses the reply, but a write has already changed
        // the points.
        const ReplyFault fault = takeFault(r[1]);
        if (fault.silent) {
            return false;
        }
        if (!echoes) {
            r = withoutEcho(r);
        }
        for (int i = 0; i < fault.reportsBefore; ++i) {
            // Built after execution, so these reports show the levels the request left behind.
            // They share the reply's due time and are queued first, which puts them ahead of it.
            enqueue(inputReport(0), now + fault.delay);
        }
        // A fault's status replaces only the number; the rest of the reply and the effect of the
        // command remain. Negative codes travel as two's complement, -7 as 0xF9.
        r[2] = static_cast<uint8_t>(fault.status != 0 ? fault.status : status);
        sealReport(r);
        if (fault.noPreamble) {
            r[0] = 0x55;
            // Recomputed over the wrong preamble, so that the preamble is the only thing wrong
            // with the report.
            r[kCheck] = checkByte(r);
        }
        if (fault.badCheck) {
            // Comes last, or the recalculation above would undo it. XOR with a nonzero value
            // always gives a different byte.
            r[kCheck] ^= 0x5A;
        }
        enqueue(r, now + fault.delay);
        return true;
    }

    bool addChatter(Clock::time_point now) {
        if (chatter.count() <= 0 || now < nextChatter) {
            return false;
        }
        // Queues at most one report per call, due when it was scheduled rather than now.
        enqueue(inputReport(0), nextChatter);
        nextChatter += chatter;
        // Missed periods are skipped instead of sent in a burst. With a period of 10 and a report
        // scheduled for 100, a call at 105 sets the next to 110, but a call at 150 sets it to 160.
        if (nextChatter < now) {
            nextChatter = now + chatter;
        }
        return true;
    }
};

BoardModel::BoardModel(Protocol protocol) : state_(std::make_unique<State>(protocol)) {}

BoardModel::~BoardModel() = default;

void BoardModel::notify() {
    korvel::MutexLock lock(notifyMutex_);
    if (notify_) {
        notify_();
    }
}

void BoardModel::setNotify(std::function<void()> notify) {
    korvel::MutexLock lock(notifyMutex_);
    notify_ = std::move(notify);
}

void BoardModel::setAnnounce(std::function<void(const std::string&)> announce) {
    korvel::MutexLock lock(notifyMutex_);
    announce_ = std::move(announce);
}

void BoardModel::announce() {
    std::vector<std::string> lines;
    {
        korvel::MutexLock lock(mutex_);
        // Takes the lines out under the state mutex and delivers them after its release, so the
        // callback runs without it. Lines collected while no callback is set are dropped.
        lines.swap(state_->said);
    }
    korvel::MutexLock lock(notifyMutex_);
    for (const std::string& line : lines) {
        if (announce_) {
            announce_(line);
        }
    }
}

BoardModel& BoardModel::setSerial(const std::string& serial) {
    korvel::MutexLock lock(mutex_);
    state_->identity.serial = serial;
    state_->boardSerial = serial;
    return *this;
}

BoardModel& BoardModel::setUsbSerial(const std::string& serial) {
    korvel::MutexLock lock(mutex_);
    state_->identity.serial = serial;
    return *this;
}

BoardModel& BoardModel::setBoardSerial(const std::string& serial) {
    korvel::MutexLock lock(mutex_);
    state_->boardSerial = serial;
    return *this;
}

BoardModel& BoardModel::setName(const std::string& name) {
    korvel::MutexLock lock(mutex_);
    state_->name = name;
    return *this;
}

BoardModel& BoardModel::setBlockText(const std::string& text) {
    korvel::MutexLock lock(mutex_);
    state_->blockText = text;
    return *this;
}

BoardModel& BoardModel::setProductString(const std::string& product) {
    korvel::MutexLock lock(mutex_);
    state_->identity.product = product;
    return *this;
}

BoardModel& BoardModel::setProductId(uint16_t productId) {
    korvel::MutexLock lock(mutex_);
    state_->identity.productId = productId;
    return *this;
}

BoardModel& BoardModel::setTypeText(const std::string& text) {
    korvel::MutexLock lock(mutex_);
    state_->typeText = text;
    return *this;
}

BoardModel& BoardModel::setFirmware(const std::string& text) {
    korvel::MutexLock lock(mutex_);
    state_->firmware = text;
    return *this;
}

BoardModel& BoardModel::setFlags(uint32_t flags) {
    korvel::MutexLock lock(mutex_);
    state_->flags = flags;
    return *this;
}

BoardModel& BoardModel::setInfoValue(uint32_t value) {
    korvel::MutexLock lock(mutex_);
    state_->infoValue = value;
    return *this;
}

BoardModel& BoardModel::setLayout(const std::vector<uint8_t>& codes) {
    korvel::MutexLock lock(mutex_);
    // Codes and image have to change together: commands 2 and 5 describe the points from the
    // codes, while the level windows come from the image.
    state_->codes = codes;
    state_->image.build(codes, state_->extended());
    return *this;
}

BoardModel& BoardModel::setLayoutCommand(LayoutCommand mode) {
    korvel::MutexLock lock(mutex_);
    state_->layoutCommand = mode;
    return *this;
}

BoardModel& BoardModel::setUnsolicitedReports(bool on) {
    korvel::MutexLock lock(mutex_);
    state_->unsolicited = on;
    return *this;
}

BoardModel& BoardModel::setEchoesRequests(bool on) {
    korvel::MutexLock lock(mutex_);
    state_->echoes = on;
    return *this;
}

Protocol BoardModel::protocol() const {
    korvel::MutexLock lock(mutex_);
    return state_->protocol;
}

UsbIdentity BoardModel::identity() const {
    korvel::MutexLock lock(mutex_);
    return state_->identity;
}

std::vector<uint8_t> BoardModel::layout() const {
    korvel::MutexLock lock(mutex_);
    return state_->codes;
}

std::vector<uint8_t> BoardModel::configBlock() const {
    korvel::MutexLock lock(mutex_);
    return state_->block();
}

size_t BoardModel::pointCount(uint8_t type) const {
    korvel::MutexLock lock(mutex_);
    return state_->image.count(type);
}

std::optional<uint16_t> BoardModel::point(uint8_t type, size_t index) const {
    korvel::MutexLock lock(mutex_);
    return state_->image.get(type, index);
}

// Works on the image directly, without the steps that follow a bus write: setting the watchdog
// point here does not arm the watchdog, and a PoE reset is not announced.
bool BoardModel::setPoint(uint8_t type, size_t index, uint16_t level) {
    bool queued = false;
    {
        korvel::MutexLock lock(mutex_);
        State& s = *state_;
        bool changed = false;
        if (!s.image.set(type, index, level, changed)) {
            return false;
        }
        // No report is queued for an unchanged level or for a list the host writes itself; the
        // call still returns true.
        if (changed && s.unsolicited && !PointImage::isWritableList(type)) {
            // byteOf can be dereferenced because set has just found the point. The report carries
            // the window that holds the changed byte.
            s.enqueue(s.inputReport(s.windowFor(*s.image.byteOf(type, index))), Clock::now());
            queued = true;
        }
    }
    if (queued) {
        notify();
    }
    return true;
}

std::vector<uint8_t> BoardModel::image() const {
    korvel::MutexLock lock(mutex_);
    return state_->image.bytes();
}

size_t BoardModel::reportSize() const {
    korvel::MutexLock lock(mutex_);
    return state_->image.size();
}

void BoardModel::addFault(const ReplyFault& fault) {
    korvel::MutexLock lock(mutex_);
    state_->faults.push_back(fault);
}

void BoardModel::clearFaults() {
    korvel::MutexLock lock(mutex_);
    state_->faults.clear();
}

void BoardModel::setBlockCrcBroken(bool broken) {
    korvel::MutexLock lock(mutex_);
    state_->blockCrcBroken = broken;
}

void BoardModel::setBlockPreamble(uint8_t preamble) {
    korvel::MutexLock lock(mutex_);
    state_->blockPreamble = preamble;
}

void BoardModel::setWatchdogResetFlag(bool set) {
    korvel::MutexLock lock(mutex_);
    state_->watchdogReset = set;
}

void BoardModel::sendErrorNotice(int8_t code) {
    Report r{};
    r[1] = 0;
    r[2] = static_cast<uint8_t>(code);
    sendRaw(r, true);
}

void BoardModel::sendInputReports(int count) {
    {
        korvel::MutexLock lock(mutex_);
        for (int i = 0; i < count; ++i) {
            // Each report in the burst has its own sequence number, but they all show the same
            // levels.
            state_->enqueue(state_->inputReport(0), Clock::now());
        }
    }
    notify();
}

void BoardModel::sendRaw(const Report& bytes, bool seal) {
    // Sealing overwrites bytes 0 and 63, so it works on a copy.
    Report r = bytes;
    if (seal) {
        sealReport(r);
    }
    {
        korvel::MutexLock lock(mutex_);
        state_->enqueue(r, Clock::now());
    }
    notify();
}

void BoardModel::setChatter(std::chrono::milliseconds period) {
    {
        korvel::MutexLock lock(mutex_);
        state_->chatter = period;
        // The first report is due one whole period from now. With a period of 0 this moment is
        // ignored.
        state_->nextChatter = Clock::now() + period;
    }
    // An earlier nextDue answer may now be wrong, so the transport has to look again.
    notify();
}

std::vector<ReceivedReport> BoardModel::received() const {
    korvel::MutexLock lock(mutex_);
    std::vector<ReceivedReport> out;
    out.reserve(state_->received.size());
    for (size_t i = 0; i < state_->received.size(); ++i) {
        out.push_back(state_->received[i]);
    }
    return out;
}

std::vector<StateExchange> BoardModel::stateExchanges() const {
    korvel::MutexLock lock(mutex_);
    std::vector<StateExchange> out;
    out.reserve(state_->exchanges.size());
    for (size_t i = 0; i < state_->exchanges.size(); ++i) {
        const ExchangeRecord& e = state_->exchanges[i];
        out.push_back(
            StateExchange{e.when, e.command, e.write, e.offset,
                          std::vector<uint8_t>(e.window.begin(), e.window.begin() + e.length)});
    }
    return out;
}

void BoardModel::clearRecords() {
    korvel::MutexLock lock(mutex_);
    state_->received.clear();
    state_->exchanges.clear();
}

void BoardModel::receive(const uint8_t* report, size_t length) {
    bool queued = false;
    {
        korvel::MutexLock lock(mutex_);
        queued = state_->handle(report, length, Clock::now());
        queued = queued || state_->resetPending;  // the transport must see the reset
    }
    if (queued) {
        notify();
    }
    // Handling the request may have collected lines about a PoE or watchdog reset. They go out
    // here, once mutex_ is free.
    announce();
}

// The earliest of three moments: the front of the outbox, the next chatter report and the end of
// the watchdog. It may already have passed, for instance after advanceClock, which means there is
// something to do at once.
std::optional<Clock::time_point> BoardModel::nextDue() const {
    korvel::MutexLock lock(mutex_);
    const State& s = *state_;
    std::optional<Clock::time_point> due;
    if (!s.outbox.empty()) {
        due = s.outbox.front().first;
    }
    if (s.chatter.count() > 0 && (!due || s.nextChatter < *due)) {
        due = s.nextChatter;
    }
    const std::optional<Clock::time_point> watchdog = s.watchdogDue();
    if (watchdog && (!due || *watchdog < *due)) {
        due = watchdog;
    }
    return due;
}

std::vector<Report> BoardModel::takeDue(Clock::time_point now) {
    std::vector<Report> due;
    takeDue(now, due);
    return due;
}

void BoardModel::takeDue(Clock::time_point now, std::vector<Report>& due) {
    due.clear();
    takeDueLocked(now, due);
    // Has to follow takeDueLocked, which releases the state mutex on return; announce locks it
    // again.
    announce();
}

void BoardModel::takeDueLocked(Clock::time_point now, std::vector<Report>& due) {
    korvel::MutexLock lock(mutex_);
    State& s = *state_;
    // A reset has just emptied the outbox, so the list stays empty, even if reports were due
    // before the watchdog ran out.
    if (s.expireWatchdog(now)) {
        return;
    }
    // Comes before the drain, so that a chatter report due by now leaves in this same call.
    s.addChatter(now);
    while (!s.outbox.empty() && s.outbox.front().first <= now) {
        due.push_back(s.outbox.front().second);
        s.outbox.pop_front();
    }
}

void BoardModel::advanceClock(std::chrono::milliseconds by) {
    {
        korvel::MutexLock lock(mutex_);
        // Moves only the watchdog's clock; due times of queued reports and chatter stay on the
        // steady clock.
        state_->skew += by;
    }
    notify();  // the transport looks at nextDue again
}

bool BoardModel::watchdogArmed() const {
    korvel::MutexLock lock(mutex_);
    return state_->watchdogDeadline.has_value();
}

int BoardModel::watchdogArmings() const {
    korvel::MutexLock lock(mutex_);
    return state_->watchdogArmings;
}

int BoardModel::watchdogResets() const {
    korvel::MutexLock lock(mutex_);
    return state_->watchdogResets;
}

bool BoardModel::takeReset() {
    korvel::MutexLock lock(mutex_);
    // Read and cleared under one lock, so a reset is handed to a single caller. Resets that happen
    // before it is asked for merge into one.
    const bool pending = state_->resetPending;
    state_->resetPending = false;
    return pending;
}

void BoardModel::dropPending() {
    korvel::MutexLock lock(mutex_);
    // Point levels, faults, records and a pending reset are kept; only what would still send or
    // fire later is stopped.
    state_->outbox.clear();
    state_->chatter = std::chrono::milliseconds(0);
    state_->watchdogDeadline.reset();  // without power the watchdog stops too
}

}  // namespace boardsim
