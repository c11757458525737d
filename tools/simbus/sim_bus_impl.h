// Inside the simulated bus: its ports, the open devices and the delivery thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "boardsim/board_model.h"
#include "link/hid_access.h"
#include "simbus/sim_bus.h"

namespace simbus {

// Input reports an open device keeps unread; the oldest goes when more arrive.
constexpr size_t kQueueLimit = 32;

struct Port {
    std::string name;
    std::shared_ptr<boardsim::BoardModel> board;
    boardsim::UsbIdentity identity;
    int interfaces = 1;
    bool plugged = false;
    bool stringsReadable = true;
    int address = 0;      // new at every plug, like a USB device address
    int shortWrites = 0;  // writes still to cut short; -1: all
    size_t shortBy = 0;
    korvel::usbhid::hid_device* holder = nullptr;

    std::string path(int interface) const;
};

struct SimBus::Impl {
    // Guards every Port, the port list, the flags below and hid_device::port.
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Port>> ports;  // in plug-in order, like a sysfs listing
    bool portNamesVisible = true;
    int nextAddress = 2;

    // Guards wake and stop; a leaf lock.
    std::mutex deliveryMutex;
    std::condition_variable deliveryCv;
    bool wake = false;
    bool stop = false;
    std::thread delivery;

    Impl();
    ~Impl();

    // The helpers below expect `mutex` held.
    Port* find(const std::string& name) const;
    void plug(Port& port);
    void unplug(Port& port);
    void pump(Port& port, boardsim::Clock::time_point now);

    void wakeDelivery();
    std::optional<boardsim::Clock::time_point> pumpAll();
    void run();
};

}  // namespace simbus

namespace korvel::usbhid {

// An open simulated device: the holder's handle on one port.
struct hid_device {
    simbus::Port* port = nullptr;  // bus mutex; null once unplugged

    std::mutex mutex;  // guards queue and gone
    std::condition_variable ready;
    std::deque<boardsim::Report> queue;
    bool gone = false;

    void push(const std::vector<boardsim::Report>& reports);
    void markGone();
};

}  // namespace korvel::usbhid
