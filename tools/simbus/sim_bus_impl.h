// Inside the simulated bus: its ports, the open devices and the delivery thread.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "boardsim/board_model.h"
#include "link/hid_access.h"
#include "link/report_queue.h"
#include "simbus/sim_bus.h"

namespace simbus {

// Unasked reports a board keeps for its endpoint while the host takes none; a board that
// sends more meanwhile loses its oldest unasked one, as firmware with a full buffer does.
// Replies are never lost: firmware waits for its endpoint before it answers.
constexpr size_t kBoardBuffer = 32;

struct Pending {
    SimBus::WireReport bytes;
    bool answer = false;  // sent in answer to a write
};

// Every field is guarded by the bus mutex (SimBus::Impl::mutex), which the analysis
// cannot name from here: the helpers that touch ports REQUIRE it.
struct Port final {
    Port() { due.reserve(kBoardBuffer * 2); }

    std::string name;
    std::shared_ptr<boardsim::BoardModel> board;
    boardsim::UsbIdentity identity;
    int interfaces = 1;
    bool plugged = false;
    bool stringsReadable = true;
    int address = 0;      // new at every plug, like a USB device address
    int shortWrites = 0;  // writes still to cut short; -1: all
    size_t shortBy = 0;
    SimBus::ReportFilter filter;
    korvel::usbhid::hid_device* holder = nullptr;
    // Reports the board sent while its holder's queue was full: they wait on the board's
    // endpoint until a read makes room (at most kBoardBuffer). Dropped when the holder
    // closes or the board leaves.
    std::deque<Pending> backlog;
    // What the board had due, taken at each pump; kept for its capacity.
    std::vector<boardsim::Report> due;
    int refusal = 0;            // errno every open gets, as a node without permission gives
    int outsideHolder = 0;      // pid of another process holding the board; 0: none
    bool silenceFinal = false;  // setSilenceFinal
    // A write is handing the board's immediate replies over (read by the board's notify
    // callback, which may run on any thread).
    std::atomic<bool> writing{false};

    std::string path(int interface) const;
};

struct SimBus::Impl final {
    // The bus mutex: ports, the port list, the flags below and hid_device::port.
    mutable korvel::Mutex mutex;
    std::vector<std::unique_ptr<Port>> ports GUARDED_BY(mutex);  // in plug-in order, like sysfs
    bool portNamesVisible GUARDED_BY(mutex) = true;
    int nextAddress GUARDED_BY(mutex) = 2;

    // A leaf lock: taken inside a board's notify callback, never around anything.
    korvel::Mutex deliveryMutex ACQUIRED_AFTER(mutex);
    korvel::CondVar deliveryCv;
    bool wake GUARDED_BY(deliveryMutex) = false;
    bool stop GUARDED_BY(deliveryMutex) = false;
    std::thread delivery;

    // Arrival notices (hid_watch_arrivals): a leaf lock, held while a notice runs, never
    // together with the bus mutex.
    korvel::Mutex arrivalMutex;
    korvel::usbhid::ArrivalNotice arrivalNotice GUARDED_BY(arrivalMutex) = nullptr;
    uint16_t arrivalVendor GUARDED_BY(arrivalMutex) = 0;
    std::vector<uint16_t> arrivalProducts GUARDED_BY(arrivalMutex);

    Impl();
    ~Impl();

    Port* find(const std::string& name) const REQUIRES(mutex);
    void plug(Port& port) REQUIRES(mutex);
    void unplug(Port& port) REQUIRES(mutex);
    void pump(Port& port, boardsim::Clock::time_point now) REQUIRES(mutex);
    // Hands the port's backlog to its holder as far as its queue has room.
    void handOver(Port& port) REQUIRES(mutex);

    void wakeDelivery() EXCLUDES(deliveryMutex);
    // Tells the watch of a board that has just been plugged in with this identity.
    void announce(const boardsim::UsbIdentity& identity) EXCLUDES(mutex, arrivalMutex);
    std::optional<boardsim::Clock::time_point> pumpAll() EXCLUDES(mutex);
    void run() EXCLUDES(mutex, deliveryMutex);
};

}  // namespace simbus

namespace korvel::usbhid {

// An open simulated device: the holder's handle on one port.
struct hid_device final {
    simbus::Port* port = nullptr;  // bus mutex; null once unplugged

    // Its mutex is taken after the bus mutex (by the delivery thread and hid_write), or
    // alone by a reader; never around any other lock.
    korvel::ReportQueue reports;
};

}  // namespace korvel::usbhid
