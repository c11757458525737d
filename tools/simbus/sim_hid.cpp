// The HID access layer over the simulated bus.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "link/hid_access.h"
#include "link/open_failure_slot.h"
#include "simbus/sim_bus_impl.h"

namespace korvel::usbhid {

namespace {

using simbus::Port;

// Each entry point reaches the same bus instance through here. The reference comes back unlocked,
// so callers take the mutex that guards what they touch.
simbus::SimBus::Impl& bus() {
    return simbus::SimBus::instance().impl();
}

// Descriptors are 8-bit here; each byte becomes one wide character, as on the wire.
std::wstring widen(const std::string& text) {
    std::wstring wide;
    for (char c : text) {
        // The step through unsigned char prevents sign extension: where char is signed, byte 0xE9
        // would otherwise become a negative value instead of 0x00E9.
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

// Callers of the open functions may pass null when they don't want the reason, so results go
// through here rather than a direct write.
void store(int* openError, int value) {
    if (openError != nullptr) {
        *openError = value;
    }
}

// A zero id matches any board, and an unplugged port never matches. Only enumeration uses this;
// hid_open compares both ids exactly.
bool matches(const Port& port, uint16_t vendorId, uint16_t productId) {
    return port.plugged && (vendorId == 0 || port.identity.vendorId == vendorId) &&
           (productId == 0 || port.identity.productId == productId);
}

// The record belongs to the caller and is freed by hid_free_enumeration. With unreadable strings
// the record is still listed, but its serial, manufacturer and product are not filled in.
hid_device_info* record(const Port& port, int interface, bool withPortName) {
    auto* info = new hid_device_info;
    info->path = port.path(interface);
    if (withPortName) {
        info->port_name = port.name;
    }
    info->vendor_id = port.identity.vendorId;
    info->product_id = port.identity.productId;
    info->release_number = 0x0100;
    if (port.stringsReadable) {
        info->serial_number = widen(port.identity.serial);
        info->manufacturer_string = widen(port.identity.manufacturer);
        info->product_string = widen(port.identity.product);
    }
    info->interface_number = interface;
    return info;
}

// Kept per thread, so a failure must be taken on the thread whose open failed; opens on other
// threads cannot overwrite it.
thread_local OpenFailureSlot lastFailure;

// Expects the bus mutex held.
hid_device* openPort(Port& port, int* openError) {
    lastFailure.clear();
    // Tested before the holder, so a port that both refuses and is held reports the refusal. The
    // error code stays at the kOpenFailed the caller stored beforehand.
    if (port.refusal != 0) {
        lastFailure.set("sim:" + port.name, port.refusal, 0);
        return nullptr;
    }
    // One holder per port, whether in this process or another. The last argument to set() is true
    // only when the holder is in this process.
    if (port.holder != nullptr || port.outsideHolder != 0) {
        lastFailure.set("sim:" + port.name, EWOULDBLOCK, port.holder != nullptr);
        store(openError, kOpenLocked);
        return nullptr;
    }
    auto* device = new hid_device;
    // Device and port point at each other from here on; both links change only under the bus
    // mutex, and hid_close undoes them.
    device->port = &port;
    port.holder = device;
    store(openError, kOpenOk);
    return device;
}

}  // namespace

OpenFailure hid_take_open_failure() {
    return lastFailure.take();
}

// The time limit is unused because the answer is read straight from the port. For "sim:A" the port
// looked up is "A"; a foreign prefix, an unknown port or a free one gives 0.
int hid_find_holder(const std::string& node, std::chrono::milliseconds) {
    const std::string prefix = "sim:";
    if (node.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    const Port* port = b.find(node.substr(prefix.size()));
    if (port == nullptr) {
        return 0;
    }
    return port->holder != nullptr ? static_cast<int>(::getpid()) : port->outsideHolder;
}

hid_device_info* hid_enumerate(uint16_t vendor_id, uint16_t product_id) {
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    hid_device_info* head = nullptr;
    // tail points at the link to fill next, first head itself, so records keep plug-in order and
    // an empty result stays null.
    hid_device_info** tail = &head;
    for (const auto& port : b.ports) {
        if (!matches(*port, vendor_id, product_id)) {
            continue;
        }
        // A board with two interfaces yields two records that differ in path and interface number.
        for (int i = 0; i < port->interfaces; ++i) {
            *tail = record(*port, i, b.portNamesVisible);
            tail = &(*tail)->next;
        }
    }
    return head;
}

void hid_free_enumeration(hid_device_info* devices) {
    while (devices != nullptr) {
        // The link must be read before its record is deleted.
        hid_device_info* next = devices->next;
        delete devices;
        devices = next;
    }
}

hid_device* hid_open(uint16_t vendor_id, uint16_t product_id, const wchar_t* serial,
                     int* open_error) {
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    // Failure is the default for when no port matches; openPort overwrites it on success or when
    // the port is held.
    store(open_error, kOpenFailed);
    for (const auto& port : b.ports) {
        if (port->identity.vendorId != vendor_id || port->identity.productId != product_id ||
            !port->plugged) {
            continue;
        }
        if (serial != nullptr &&
            (!port->stringsReadable || widen(port->identity.serial) != serial)) {
            continue;
        }
        // The first match decides: if it is held, the open fails and a later identical board is
        // not tried.
        return openPort(*port, open_error);
    }
    return nullptr;
}

hid_device* hid_open_path(const char* path, int* open_error) {
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    store(open_error, kOpenFailed);
    if (path == nullptr) {
        return nullptr;
    }
    for (const auto& port : b.ports) {
        if (!port->plugged) {
            continue;
        }
        for (int i = 0; i < port->interfaces; ++i) {
            // Any interface's path opens the whole port, so opening a second interface of a held
            // board reports kOpenLocked.
            if (port->path(i) == path) {
                return openPort(*port, open_error);
            }
        }
    }
    return nullptr;
}

int hid_write(hid_device* device, const unsigned char* data, size_t length) {
    if (device == nullptr || data == nullptr || length == 0) {
        return -1;
    }
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    Port* port = device->port;
    if (port == nullptr) {
        return -1;
    }
    if (port->shortWrites != 0) {
        // A negative count is never lowered, so each write is cut until the setting changes.
        if (port->shortWrites > 0) {
            --port->shortWrites;
        }
        // At least one byte always remains, so data[0] stays valid and length - 1 below cannot
        // wrap. With shortBy 3, a length of 65 becomes 62, and 2 becomes 1.
        length -= std::min(port->shortBy, length - 1);
    }
    // Report number 0 is not sent on the wire; any other one is part of the report.
    port->writing.store(true);
    if (data[0] == 0) {
        port->board->receive(data + 1, length - 1);
    } else {
        port->board->receive(data, length);
    }
    b.pump(*port, boardsim::Clock::now());  // an immediate reply is queued before we return
    port->writing.store(false);
    // After the flag: a report another thread queues meanwhile is seen here or wakes the
    // delivery thread itself.
    if (port->plugged && port->board->nextDue()) {
        b.wakeDelivery();
    }
    // The count includes the report number byte even when it was not passed to the board, and
    // shows the caller any shortening.
    return static_cast<int>(length);
}

namespace {

// Whether a wait for the device's next report would only end by its time-out
// (setSilenceFinal). Reports queued meanwhile are still read.
bool silenceIsFinal(hid_device* device) {
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    const Port* port = device->port;
    return port != nullptr && port->silenceFinal && port->backlog.empty() &&
           !port->board->nextDue();
}

int readReport(hid_device* device, unsigned char* data, size_t length, int milliseconds,
               bool wakeable) {
    if (device == nullptr || data == nullptr) {
        return -1;
    }
    // The bus mutex comes before the device's: asked before the queue is locked. The
    // wakeable read of an idle reader waits as it would: it ends by a wake or an unplug.
    if (!wakeable && milliseconds > 0 && silenceIsFinal(device)) {
        milliseconds = 0;
    }
    // Runs without the bus mutex, so a waiting reader does not hold up writers or the delivery
    // thread that would fill its queue.
    const korvel::ReportQueue::Read read =
        device->reports.read(data, length, milliseconds, wakeable);
    if (read.roomMade) {
        bus().wakeDelivery();  // hands the board's backlog over
    }
    return read.result;
}

}  // namespace

int hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    return readReport(device, data, length, milliseconds, false);
}

int hid_read_wakeable(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    return readReport(device, data, length, milliseconds, true);
}

void hid_wake(hid_device* device) {
    if (device == nullptr) {
        return;
    }
    device->reports.wake();
}

int hid_get_product_string(hid_device* device, wchar_t* string, size_t max_length) {
    if (device == nullptr || string == nullptr || max_length == 0) {
        return -1;
    }
    auto& b = bus();
    korvel::MutexLock lock(b.mutex);
    const Port* port = device->port;
    if (port == nullptr || !port->stringsReadable) {
        return -1;
    }
    const std::wstring product = widen(port->identity.product);
    // One place is kept for the terminator: with max_length 8, an 11-character name is cut to 7.
    // The zero check above keeps the subtraction from wrapping.
    const size_t n = std::min(product.size(), max_length - 1);
    std::copy(product.begin(), product.begin() + static_cast<std::ptrdiff_t>(n), string);
    string[n] = L'\0';
    return 0;
}

void hid_close(hid_device* device) {
    if (device == nullptr) {
        return;
    }
    {
        auto& b = bus();
        korvel::MutexLock lock(b.mutex);
        // The port is already null if the board was unplugged while open. Otherwise it is detached
        // under the bus mutex, so nothing can reach the device through the port afterwards.
        if (device->port != nullptr) {
            device->port->holder = nullptr;
            device->port->backlog.clear();
        }
    }
    // No read may still be running on the device here, since its queue goes with it.
    delete device;
}

int hid_watch_arrivals(uint16_t vendor_id, const uint16_t* product_ids, size_t count,
                       ArrivalNotice notice) {
    auto& b = bus();
    korvel::MutexLock lock(b.arrivalMutex);
    b.arrivalVendor = vendor_id;
    // The ids are copied, so the caller's array need not outlive the call. A new watch replaces
    // the previous one.
    b.arrivalProducts.assign(product_ids, product_ids + count);
    b.arrivalNotice = notice;
    return 0;
}

// Must not be called from inside a notice, which runs with arrivalMutex held.
void hid_unwatch_arrivals() {
    auto& b = bus();
    korvel::MutexLock lock(b.arrivalMutex);  // waits for a notice in progress
    b.arrivalNotice = nullptr;
    b.arrivalProducts.clear();
}

int hid_exit() {
    hid_unwatch_arrivals();
    return 0;  // the bus and its boards belong to whoever set them up
}

}  // namespace korvel::usbhid
