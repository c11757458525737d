/*
 * Carries reports from simulated boards to the devices that hold them open, and lets a test plug,
 * unplug and disturb the boards. A board's notify callback wakes the delivery thread, whose run()
 * calls pumpAll(); pump() then takes what each board has due and puts it into the holder's queue,
 * or into the port's backlog when that is full. deliverNow() makes the same pass on the caller's
 * thread. Ports, holders and settings are shared under the bus mutex, which the helpers find,
 * plug, unplug, pump and handOver expect to be held already.
 */
#include "simbus/sim_bus.h"

#include <utility>

#include "simbus/sim_bus_impl.h"

namespace simbus {

// Port "1-1.2" at address 5 gives "sim:1-1.2:5:0" for interface 0. The address changes with each
// plug, so a path from before a replug no longer matches.
std::string Port::path(int interface) const {
    return "sim:" + name + ":" + std::to_string(address) + ":" + std::to_string(interface);
}

// The thread enters run() at once, so the mutexes, flags and ports it uses must be constructed
// before `delivery`.
SimBus::Impl::Impl() : delivery([this] { run(); }) {}

SimBus::Impl::~Impl() {
    {
        korvel::MutexLock lock(deliveryMutex);
        stop = true;
    }
    deliveryCv.notifyAll();
    // Joined before the bus mutex is taken: the thread may be in pumpAll() waiting for that mutex,
    // and would never end if it were held here.
    delivery.join();
    korvel::MutexLock lock(mutex);
    for (auto& port : ports) {
        unplug(*port);
    }
}

Port* SimBus::Impl::find(const std::string& name) const {
    for (const auto& port : ports) {
        if (port->name == name) {
            return port.get();
        }
    }
    return nullptr;
}

void SimBus::Impl::plug(Port& port) {
    // The callback below keeps a reference to the port, so the port must stay at its address until
    // unplug() clears the callback; `ports` holds pointers, so its growth moves no port.
    port.plugged = true;
    port.address = nextAddress++;
    // Not while a write hands over the board's replies itself: it wakes the delivery
    // thread afterwards if anything is left for later.
    port.board->setNotify([this, &port] {
        if (!port.writing.load()) {
            wakeDelivery();
        }
    });
}

void SimBus::Impl::unplug(Port& port) {
    if (!port.plugged) {
        return;
    }
    port.plugged = false;
    port.board->setNotify(nullptr);
    port.board->dropPending();
    port.backlog.clear();
    // The backlog is lost, but reports already in the holder's queue stay readable. Clearing both
    // pointers cuts the handle off, so a later plug does not revive it.
    if (port.holder != nullptr) {
        port.holder->port = nullptr;
        port.holder->reports.end();
        port.holder = nullptr;
    }
}

void SimBus::Impl::pump(Port& port, boardsim::Clock::time_point now) {
    if (!port.plugged) {
        return;
    }
    std::vector<boardsim::Report>& due = port.due;
    port.board->takeDue(now, due);
    // Checked after takeDue, so reports taken in this same pass are dropped with the reset, and
    // the holder has to open the board again.
    if (port.board->takeReset()) {
        // Its watchdog restarted it: it leaves the bus and comes back at a new address.
        unplug(port);
        plug(port);
        return;
    }
    if (due.empty() && port.backlog.empty()) {
        return;
    }
    if (port.holder == nullptr) {
        return;  // nobody reads a closed board: its reports are lost
    }
    // Straight into the holder's queue while nothing waits before them and it has room:
    // the same order as through the backlog, without a copy on the heap (this may run on
    // a board's API thread, inside hid_write).
    size_t direct = 0;
    // A filter must see the whole batch, so with one set nothing takes the short way.
    if (!port.filter && port.backlog.empty()) {
        while (direct < due.size() &&
               port.holder->reports.push(due[direct].data(), due[direct].size())) {
            ++direct;
        }
        if (direct == due.size()) {
            return;
        }
    }
    // Only what did not fit is copied: with 5 reports due and room for 3, `direct` is 3 and the
    // last 2 go to the backlog.
    std::vector<SimBus::WireReport> wire;
    wire.reserve(due.size() - direct);
    for (size_t i = direct; i < due.size(); ++i) {
        wire.emplace_back(due[i].begin(), due[i].end());
    }
    if (port.filter && !wire.empty()) {
        port.filter(wire);
    }
    // Reports that come up during a write count as its answers; the limit below neither counts nor
    // drops them.
    const bool answers = port.writing.load();
    for (SimBus::WireReport& report : wire) {
        if (!report.empty()) {  // a zero-length packet carries no report
            port.backlog.push_back({std::move(report), answers});
        }
    }
    handOver(port);
    size_t unasked = 0;
    for (const Pending& pending : port.backlog) {
        unasked += pending.answer ? 0 : 1;
    }
    if (unasked <= kBoardBuffer) {
        return;
    }
    // The oldest unasked ones go, in one pass: a board that sent thousands while its
    // holder took none must not hold the bus for the square of that.
    size_t drop = unasked - kBoardBuffer;
    // With 3 unasked reports over the limit, the first 3 unasked ones are skipped; answers between
    // them and all later reports keep their order.
    std::deque<Pending> kept;
    for (Pending& pending : port.backlog) {
        if (!pending.answer && drop > 0) {
            --drop;
        } else {
            kept.push_back(std::move(pending));
        }
    }
    port.backlog.swap(kept);
}

void SimBus::Impl::handOver(Port& port) {
    while (port.holder != nullptr && !port.backlog.empty()) {
        const SimBus::WireReport& report = port.backlog.front().bytes;
        // A refused report stays at the front, so the next pass starts with it and the order
        // holds.
        if (!port.holder->reports.push(report.data(), report.size())) {
            return;
        }
        port.backlog.pop_front();
    }
}

// Call it with the bus mutex released, since the arrival mutex is held while the notice runs and
// must not nest with others. One arrival gives at most one notice.
void SimBus::Impl::announce(const boardsim::UsbIdentity& identity) {
    korvel::MutexLock lock(arrivalMutex);
    if (arrivalNotice == nullptr || identity.vendorId != arrivalVendor) {
        return;
    }
    for (uint16_t product : arrivalProducts) {
        if (product == identity.productId) {
            arrivalNotice();
            return;
        }
    }
}

void SimBus::Impl::wakeDelivery() {
    {
        korvel::MutexLock lock(deliveryMutex);
        wake = true;
    }
    deliveryCv.notifyOne();
}

std::optional<boardsim::Clock::time_point> SimBus::Impl::pumpAll() {
    korvel::MutexLock lock(mutex);
    const auto now = boardsim::Clock::now();
    std::optional<boardsim::Clock::time_point> next;
    for (auto& port : ports) {
        pump(*port, now);
        if (!port->plugged) {
            continue;
        }
        const auto due = port->board->nextDue();
        // Keeps the earliest time: with boards due in 40 ms and 15 ms, the thread sleeps 15 ms.
        if (due && (!next || *due < *next)) {
            next = due;
        }
    }
    return next;
}

void SimBus::Impl::run() {
    korvel::MutexLock lock(deliveryMutex);
    while (!stop) {
        // Cleared before the pass, not after it, so that a wake raised while pumpAll() runs is
        // still seen and leads to another pass.
        wake = false;
        // pumpAll() takes the bus mutex, and a board's notify may take the delivery mutex under
        // it; holding this one across the call would reverse that order and could deadlock.
        lock.unlock();
        const auto next = pumpAll();
        lock.lock();
        while (!stop && !wake) {
            if (!next) {
                deliveryCv.wait(lock);
            } else if (!deliveryCv.waitUntil(lock, *next)) {
                break;  // something is due
            }
        }
    }
}

SimBus& SimBus::instance() {
    static SimBus bus;
    return bus;
}

SimBus::SimBus() : impl_(std::make_unique<Impl>()) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
SimBus::~SimBus() = default;

void SimBus::attach(const std::string& port, std::shared_ptr<boardsim::BoardModel> board) {
    // Copied first, as the next line moves `board` away.
    const boardsim::UsbIdentity identity = board->identity();
    attach(port, std::move(board), identity, 1);
}

void SimBus::attach(const std::string& name, std::shared_ptr<boardsim::BoardModel> board,
                    const boardsim::UsbIdentity& identity, int interfaces) {
    {
        korvel::MutexLock lock(impl_->mutex);
        Port* port = impl_->find(name);
        if (port == nullptr) {
            impl_->ports.push_back(std::make_unique<Port>());
            port = impl_->ports.back().get();
            port->name = name;
        }
        // Before the board is replaced, so that the old one loses its callback and the old holder
        // is cut off.
        impl_->unplug(*port);
        port->board = std::move(board);
        port->identity = identity;
        port->interfaces = interfaces < 1 ? 1 : interfaces;
        // Settings of the previous board end here, except an open refusal and an outside holder,
        // which stay until set to 0.
        port->stringsReadable = true;
        port->shortWrites = 0;
        port->filter = nullptr;
        port->silenceFinal = false;
        impl_->plug(*port);
    }
    impl_->announce(identity);
}

bool SimBus::detach(const std::string& name) {
    korvel::MutexLock lock(impl_->mutex);
    Port* port = impl_->find(name);
    if (port == nullptr || !port->plugged) {
        return false;
    }
    // The port keeps its board, identity and settings, which is what replug() builds on.
    impl_->unplug(*port);
    return true;
}

bool SimBus::replug(const std::string& name) {
    boardsim::UsbIdentity identity;
    {
        korvel::MutexLock lock(impl_->mutex);
        Port* port = impl_->find(name);
        if (port == nullptr || port->plugged) {
            return false;
        }
        impl_->plug(*port);
        // Copied under the lock, because announce() runs after it is released.
        identity = port->identity;
    }
    impl_->announce(identity);
    return true;
}

void SimBus::clear() {
    korvel::MutexLock lock(impl_->mutex);
    for (auto& port : impl_->ports) {
        // Unplugged before the ports are destroyed, else open handles and the boards' callbacks
        // would still point to them.
        impl_->unplug(*port);
    }
    impl_->ports.clear();
    impl_->portNamesVisible = true;
}

void SimBus::remove(const std::string& name) {
    korvel::MutexLock lock(impl_->mutex);
    auto& ports = impl_->ports;
    for (auto it = ports.begin(); it != ports.end(); ++it) {
        if ((*it)->name == name) {
            impl_->unplug(**it);
            ports.erase(it);
            return;
        }
    }
}

void SimBus::deliverNow() {
    impl_->pumpAll();
}

std::shared_ptr<boardsim::BoardModel> SimBus::board(const std::string& name) const {
    korvel::MutexLock lock(impl_->mutex);
    Port* port = impl_->find(name);
    return port != nullptr ? port->board : nullptr;
}

bool SimBus::isPlugged(const std::string& name) const {
    korvel::MutexLock lock(impl_->mutex);
    Port* port = impl_->find(name);
    return port != nullptr && port->plugged;
}

bool SimBus::isHeld(const std::string& name) const {
    korvel::MutexLock lock(impl_->mutex);
    Port* port = impl_->find(name);
    return port != nullptr && port->holder != nullptr;
}

// This and the other setters that take a port name do nothing when the port is unknown, so attach
// comes first.
void SimBus::setStringsReadable(const std::string& name, bool readable) {
    korvel::MutexLock lock(impl_->mutex);
    if (Port* port = impl_->find(name)) {
        port->stringsReadable = readable;
    }
}

void SimBus::setShortWrites(const std::string& name, int count, size_t lost) {
    korvel::MutexLock lock(impl_->mutex);
    if (Port* port = impl_->find(name)) {
        port->shortWrites = count;
        port->shortBy = lost;
    }
}

void SimBus::setReportFilter(const std::string& name, ReportFilter filter) {
    korvel::MutexLock lock(impl_->mutex);
    if (Port* port = impl_->find(name)) {
        // pump() runs the filter under the same mutex, so the old one is not running when it is
        // replaced.
        port->filter = std::move(filter);
    }
}

void SimBus::setOpenRefusal(const std::string& name, int error) {
    korvel::MutexLock lock(impl_->mutex);
    if (Port* port = impl_->find(name)) {
        port->refusal = error;
    }
}

void SimBus::setOutsideHolder(const std::string& name, int pid) {
    korvel::MutexLock lock(impl_->mutex);
    if (Port* port = impl_->find(name)) {
        port->outsideHolder = pid;
    }
}

void SimBus::setSilenceFinal(const std::string& name, bool final) {
    korvel::MutexLock lock(impl_->mutex);
    if (Port* port = impl_->find(name)) {
        port->silenceFinal = final;
    }
}

void SimBus::setPortNamesVisible(bool visible) {
    korvel::MutexLock lock(impl_->mutex);
    impl_->portNamesVisible = visible;
}

}  // namespace simbus
