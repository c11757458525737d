// The simulated USB bus: simulated boards on named ports, seen through the HID access
// layer (src/link/hid_access.h), which this library implements. One bus per process:
// the plug-in and the test that drives it share it through this shared library.
//
// A board whose watchdog runs out leaves the bus and is plugged in again at once, at a new
// device address, when the delivery thread next looks at it.
//
// Threads: one delivery thread per bus hands reports that are due later (late replies,
// chatter) and reports raised from other threads (input changes) to the open devices.
// Immediate replies are queued before hid_write returns. An open device queues a bounded
// number of reports; what the board sends beyond waits at the board, in order, until the
// reader makes room (the delivery thread then hands it over), as on a USB endpoint.
//
// Locks, in the order they may nest: bus mutex (ports, holders) -> board state mutex;
// bus mutex -> board notify mutex -> delivery mutex (wake flag); bus mutex -> device queue
// mutex. The arrival mutex is held alone, while an arrival notice runs. A board never
// holds its state mutex while it calls its notify callback. Readers wait on their
// device's queue mutex alone. The mutexes are korvel::Mutex with their guarded members
// annotated (sim_bus_impl.h); the order across objects is written here.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boardsim/board_model.h"

namespace simbus {

class SimBus final {
  public:
    static SimBus& instance();

    // Plugs a board into a port (a sysfs-style name such as "1-1.2"), presenting the
    // board's own identity or the one given, with `interfaces` HID interfaces. A port
    // that already exists gets the new board. Both raise the arrival notice
    // (hid_watch_arrivals) on the calling thread, as does replug.
    void attach(const std::string& port, std::shared_ptr<boardsim::BoardModel> board);
    void attach(const std::string& port, std::shared_ptr<boardsim::BoardModel> board,
                const boardsim::UsbIdentity& identity, int interfaces = 1);
    // Unplugs: an open handle reads its queued reports, then -1; writes fail at once.
    bool detach(const std::string& port);
    // Plugs the same board in again under the same port name and a new device address.
    bool replug(const std::string& port);
    // Unplugs and forgets every port.
    void clear();
    // Unplugs and forgets one port, with its board and filter.
    void remove(const std::string& port);

    // Hands every report that is due now to the open devices on the calling thread, so a
    // test knows that what its board just sent is queued.
    void deliverNow();

    std::shared_ptr<boardsim::BoardModel> board(const std::string& port) const;
    bool isPlugged(const std::string& port) const;
    bool isHeld(const std::string& port) const;  // opened by some holder

    // A board whose string descriptors cannot be read: no serial, product or manufacturer.
    void setStringsReadable(const std::string& port, bool readable);
    // The next `count` writes to the board on this port (-1: every one until 0 is given)
    // lose their last `lost` bytes: the board receives the rest, and hid_write counts only
    // what it sent.
    void setShortWrites(const std::string& port, int count, size_t lost = 1);
    // A hostile board (fuzzing): every batch of reports the board on this port sends passes
    // through the filter before an open device queues it; it may change, drop or add
    // reports, of any length (an empty one is a zero-length packet, which the host side
    // does not queue). It runs under the bus mutex and must not call the bus. Empty: none.
    // A new attach on the port removes it.
    using WireReport = std::vector<uint8_t>;
    using ReportFilter = std::function<void(std::vector<WireReport>& reports)>;
    void setReportFilter(const std::string& port, ReportFilter filter);
    // Every open of the board fails with this errno (0 ends it), as when the process may
    // not open the board's device node.
    void setOpenRefusal(const std::string& port, int error);
    // The board is held by another process with this pid (0 releases it): opens find it
    // busy, as with a usbfs lock held elsewhere.
    void setOutsideHolder(const std::string& port, int pid);
    // A board that only ever answers a write, with nothing else acting on it (fuzzing):
    // a read for a reply (hid_read_timeout) that would wait while nothing is queued or due
    // from it returns at once, as if its time-out had passed, since nothing can come
    // meanwhile. The wakeable read of an idle reader still waits. A new attach ends it.
    void setSilenceFinal(const std::string& port, bool final);
    // Whether enumeration finds port names (false: as with an unreadable sysfs).
    void setPortNamesVisible(bool visible);

    SimBus(const SimBus&) = delete;
    SimBus& operator=(const SimBus&) = delete;

    // --- used by the HID access functions of this library ---
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    SimBus();
    ~SimBus();

    std::unique_ptr<Impl> impl_;
};

}  // namespace simbus
