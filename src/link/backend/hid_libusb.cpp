// The HID access layer on libusb-1.0: enumeration with port names, open with the usbfs
// lock, a permanently submitted interrupt IN transfer per open device feeding its report
// queue, reads that time out on the monotonic clock, asynchronous writes.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/log_sink.h"
#include "base/mutex.h"
#include "link/backend/hid_libusb_internal.h"
#include "link/backend/interface_choice.h"
#include "link/backend/usb_context.h"
#include "link/backend/usb_holder.h"
#include "link/backend/usb_port_name.h"
#include "link/backend/usb_strings.h"
#include "link/backend/usbfs_lock.h"
#include "link/hid_access.h"
#include "link/open_failure_slot.h"
#include "link/report_queue.h"

// Read time-outs rely on condition_variable::wait_until(steady_clock) waiting on
// CLOCK_MONOTONIC, which libstdc++ does only with pthread_cond_clockwait (glibc 2.30+).
// Without it the deadline would be converted to the wall clock and a clock change would
// lengthen or cut a read.
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT)
#error "condition_variable cannot wait on the monotonic clock with this C++ library"
#endif

namespace korvel::usbhid {

namespace {

struct TransferFree {
    void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};

// Room for an output report (64 bytes) behind a control setup: a longer one grows it.
constexpr size_t kOutputBufferBytes = LIBUSB_CONTROL_SETUP_SIZE + 64;

}  // namespace

// One open HID interface. Created and destroyed only by this file.
struct hid_device final {
    // First member, destroyed last: keeps the event thread running while anything below
    // may still see a callback.
    ContextUse use;
    UsbfsLock lock;
    libusb_device_handle* handle = nullptr;
    int interface = -1;
    bool claimed = false;
    uint8_t inEndpoint = 0;
    uint8_t outEndpoint = 0;  // 0: output reports go as SET_REPORT on the control pipe
    uint8_t productIndex = 0;
    libusb_transfer* input = nullptr;
    std::vector<unsigned char> inputBuffer;
    // Made at open and reused by every write, on whatever thread writes: a board's API
    // thread must not allocate (see EventThreadTask). One write at a time.
    Mutex writeMutex;
    std::unique_ptr<libusb_transfer, TransferFree> output GUARDED_BY(writeMutex);
    std::vector<unsigned char> outputBuffer GUARDED_BY(writeMutex);

    // The input chain's state. Taken before the queue's own mutex, never the other way.
    Mutex mutex;
    CondVar changed;                            // the input chain ended
    bool closing GUARDED_BY(mutex) = false;     // hid_close asked the input chain to stop
    bool inputEnded GUARDED_BY(mutex) = false;  // the input transfer completed for the last time
    // The queue was full: the completed transfer waits for a read to make room before it
    // goes out again, and until then the device holds its reports.
    bool paused GUARDED_BY(mutex) = false;
    // Sends the paused transfer out again from the event thread (resumeInput).
    EventThreadTask resume;
    ReportQueue reports;
};

namespace {

constexpr unsigned kWriteTimeoutMs = 1000;

std::atomic<bool> g_writesByEventThread{true};

// Devices handed out and not yet closed, so hid_exit can close what is left. The mutex is
// never held while a device is torn down, nor together with a device's own.
struct OpenDevices {
    Mutex mutex;
    std::set<hid_device*> devices GUARDED_BY(mutex);
};

OpenDevices& openDevices() {
    static OpenDevices instance;
    return instance;
}

struct SysfsRoot {
    Mutex mutex;
    std::string path GUARDED_BY(mutex) = kSysfsUsbDevices;
};

SysfsRoot& sysfsRoot() {
    static SysfsRoot instance;
    return instance;
}

// Returns a copy, so one enumeration uses the same root throughout even if setSysfsUsbRoot changes
// it meanwhile.
std::string currentSysfsRoot() {
    SysfsRoot& root = sysfsRoot();
    MutexLock lock(root.mutex);
    return root.path;
}

void storeError(int* openError, int value) {
    if (openError != nullptr) {
        *openError = value;
    }
}

// Bus 1, device address 10, interface 0 gives "0001:000a:00". The address is assigned when a
// device is attached, so a path from an earlier enumeration normally matches nothing after a
// replug.
std::string makePath(libusb_device* device, int interface) {
    char path[32];
    std::snprintf(path, sizeof path, "%04x:%04x:%02x", libusb_get_bus_number(device),
                  libusb_get_device_address(device), interface);
    return path;
}

struct DeviceList {
    libusb_device** devices = nullptr;
    ssize_t count = 0;

    explicit DeviceList(libusb_context* context) {
        count = libusb_get_device_list(context, &devices);
        // A negative count is a libusb error code; it becomes an empty list, so the callers' loops
        // simply do not run.
        if (count < 0) {
            count = 0;
            devices = nullptr;
        }
    }
    ~DeviceList() {
        if (devices != nullptr) {
            // The 1 also drops the list's reference to each device. A device opened meanwhile
            // survives, because its handle holds a reference of its own.
            libusb_free_device_list(devices, 1);
        }
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
};

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// Null when the descriptor cannot be had, for instance for an unconfigured device; callers then
// pass over the device.
ConfigPtr activeConfig(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0) {
        return nullptr;
    }
    return ConfigPtr(config);
}

// Calls visit(alt) for every HID-class alternate setting of `config`, in order, until it
// returns true. Returns whether it did.
template <class Visit>
bool forEachHidSetting(const libusb_config_descriptor& config, Visit visit) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass == kHidClass && visit(alt)) {
                return true;
            }
        }
    }
    return false;
}

struct DeviceStrings {
    std::optional<std::wstring> serial;
    std::optional<std::wstring> manufacturer;
    std::optional<std::wstring> product;
};

// Opens the device briefly; all none when it cannot be opened.
DeviceStrings readDeviceStrings(libusb_device* device, const libusb_device_descriptor& d) {
    DeviceStrings strings;
    libusb_device_handle* handle = nullptr;
    // A device this process may not open is still listed, only without strings. A search by serial
    // number in openBySerial therefore cannot find it.
    if (libusb_open(device, &handle) != 0) {
        return strings;
    }
    strings.serial = readStringDescriptor(handle, d.iSerialNumber);
    strings.manufacturer = readStringDescriptor(handle, d.iManufacturer);
    strings.product = readStringDescriptor(handle, d.iProduct);
    libusb_close(handle);
    return strings;
}

// The input chain is over: readers get what is queued, then -1 unless hid_close ended it.
void endInput(hid_device& device) REQUIRES(device.mutex) {
    device.inputEnded = true;
    if (!device.closing) {
        device.reports.end();
    }
    device.changed.notifyAll();
}

// Runs on the event thread for every completion of the device's input transfer.
void LIBUSB_CALL onInput(libusb_transfer* transfer) {
    auto* device = static_cast<hid_device*>(transfer->user_data);
    MutexLock lock(device->mutex);
    bool again = false;
    switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            // The queue has room: a transfer goes out again only when it had.
            if (transfer->actual_length > 0) {
                device->reports.push(transfer->buffer,
                                     static_cast<size_t>(transfer->actual_length));
                if (device->reports.full() && !device->closing) {
                    device->paused = true;
                    return;
                }
            }
            again = true;
            break;
        case LIBUSB_TRANSFER_TIMED_OUT:
        case LIBUSB_TRANSFER_OVERFLOW:
            again = true;
            break;
        default:  // cancelled, no device, error, stall: this was the final completion
            break;
    }
    if (again && !device->closing && libusb_submit_transfer(transfer) == 0) {
        return;
    }
    endInput(*device);
}

// On the event thread: the paused transfer goes out again, unless the device is closing
// meanwhile (stopInput then waits for this to end the chain).
void submitResumed(EventThreadTask& task) {
    auto* device = static_cast<hid_device*>(task.owner);
    MutexLock lock(device->mutex);
    if (device->closing || libusb_submit_transfer(device->input) != 0) {
        endInput(*device);
    }
}

// A read made room in a full queue: the paused transfer goes out again, submitted by the
// event thread, since the reader is an API thread. The task is queued at most once: the
// next pause comes only from a completion of the transfer it submits.
void resumeInput(hid_device& device) {
    {
        MutexLock lock(device.mutex);
        if (!device.paused || device.closing) {
            return;
        }
        device.paused = false;
    }
    postToEventThread(device.use.context(), device.resume);
}

// Releases what openInterface took, the lock before the USB handle.
void releaseInterface(hid_device& device) {
    // Each step checks whether it has anything to undo, so this also serves an open that failed
    // half way. The input transfer must have ended before, as it uses the handle.
    if (device.claimed) {
        libusb_release_interface(device.handle, device.interface);
        device.claimed = false;
    }
    device.lock.release();
    if (device.handle != nullptr) {
        libusb_close(device.handle);
        device.handle = nullptr;
    }
}

InterfaceSetting settingOf(const libusb_interface_descriptor& alt) {
    InterfaceSetting setting;
    setting.number = alt.bInterfaceNumber;
    setting.alternate = alt.bAlternateSetting;
    setting.interfaceClass = alt.bInterfaceClass;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        setting.endpoints.push_back({ep.bEndpointAddress, ep.bmAttributes, ep.wMaxPacketSize});
    }
    return setting;
}

bool findEndpoints(hid_device& device, const libusb_interface_descriptor& alt) {
    const std::optional<EndpointChoice> choice = chooseEndpoints(settingOf(alt));
    if (!choice) {
        return false;
    }
    device.inEndpoint = choice->in;
    device.outEndpoint = choice->out;
    device.inputBuffer.assign(choice->inPacketSize, 0);
    return true;
}

// A halt the device's IN endpoint was left in (a stall) would end every transfer of this
// open at once: a fresh open starts from a clear endpoint, on the host's side too. A device
// that refuses the request is tried as it is.
bool clearInputHalt(hid_device& device) {
    libusb_clear_halt(device.handle, device.inEndpoint);
    return true;
}

bool startInput(hid_device& device) {
    {
        MutexLock lock(device.writeMutex);
        device.output.reset(libusb_alloc_transfer(0));
        if (!device.output) {
            return false;
        }
        device.outputBuffer.assign(kOutputBufferBytes, 0);
    }
    device.resume.run = submitResumed;
    device.resume.owner = &device;
    device.input = libusb_alloc_transfer(0);
    if (device.input == nullptr) {
        return false;
    }
    libusb_fill_interrupt_transfer(
        device.input, device.handle, device.inEndpoint, device.inputBuffer.data(),
        static_cast<int>(device.inputBuffer.size()), onInput, &device, 0);
    if (libusb_submit_transfer(device.input) != 0) {
        libusb_free_transfer(device.input);
        device.input = nullptr;
        return false;
    }
    return true;
}

// One slot per thread: hid_take_open_failure has to be called on the thread whose open failed.
thread_local OpenFailureSlot lastFailure;

int errnoOf(int libusbError) {
    switch (libusbError) {
        case LIBUSB_ERROR_ACCESS:
            return EACCES;
        case LIBUSB_ERROR_BUSY:
            return EBUSY;
        case LIBUSB_ERROR_NO_DEVICE:
            return ENODEV;
        case LIBUSB_ERROR_NOT_FOUND:
            return ENOENT;
        case LIBUSB_ERROR_NO_MEM:
            return ENOMEM;
        default:
            // Codes not listed above, such as LIBUSB_ERROR_PIPE, all become EIO.
            return EIO;
    }
}

// Whether a device of this process holds the node's lock: enumeration meets the boards
// this process has open on every pass, and that is not news.
bool heldHere(const std::string& node) {
    OpenDevices& open = openDevices();
    MutexLock lock(open.mutex);
    for (const hid_device* device : open.devices) {
        if (device->lock.held() && node == device->lock.node()) {
            return true;
        }
    }
    return false;
}

// The lock comes first: a second opener of a held board opens, detaches and claims
// nothing. Returns the open error.
int openInterface(hid_device& device, libusb_device* usb, const libusb_interface_descriptor& alt) {
    lastFailure.clear();
    const UsbfsLock::Result taken =
        device.lock.take(libusb_get_bus_number(usb), libusb_get_device_address(usb));
    if (taken != UsbfsLock::Result::Held) {
        const std::string node = device.lock.node();
        const bool locked = taken == UsbfsLock::Result::Locked;
        lastFailure.set(node, device.lock.error(), locked && heldHere(node));
        return locked ? kOpenLocked : kOpenFailed;
    }
    const int number = alt.bInterfaceNumber;
    libusb_device_descriptor descriptor{};
    int step = libusb_get_device_descriptor(usb, &descriptor);
    if (step == 0) {
        step = libusb_open(usb, &device.handle);
    }
    if (step == 0 && libusb_kernel_driver_active(device.handle, number) == 1) {
        step = libusb_detach_kernel_driver(device.handle, number);
    }
    if (step == 0) {
        step = libusb_claim_interface(device.handle, number);
    }
    bool ok = step == 0;
    if (!ok) {
        const std::string node = device.lock.node();
        lastFailure.set(node, errnoOf(step));
    }
    if (ok) {
        device.claimed = true;
        device.interface = number;
        device.productIndex = descriptor.iProduct;
        // A HID interface without a usable interrupt IN endpoint is not a board's: its
        // descriptors say so (a protocol error), unlike a transfer that will not start.
        const bool usable = findEndpoints(device, alt);
        ok = usable && clearInputHalt(device) && startInput(device);
        if (!ok) {
            lastFailure.set(device.lock.node(), usable ? EIO : EPROTO);
        }
    }
    if (!ok) {
        releaseInterface(device);
        return kOpenFailed;
    }
    return kOpenOk;
}

// Ends the input chain: the wait ends on the transfer's final completion, whatever its
// status. After an unplug that is an error or no-device, not a cancellation.
void stopInput(hid_device& device) {
    if (device.input == nullptr) {
        return;
    }
    bool inFlight = true;
    {
        MutexLock lock(device.mutex);
        device.closing = true;
        if (device.paused) {  // no transfer out: nothing to cancel or wait for
            device.paused = false;
            device.inputEnded = true;
            inFlight = false;
        }
    }
    if (inFlight) {
        libusb_cancel_transfer(device.input);
        MutexLock lock(device.mutex);
        while (!device.inputEnded) {
            device.changed.wait(lock);
        }
    }
    libusb_free_transfer(device.input);
    device.input = nullptr;
}

// The transfer goes before the handle it uses, and the context claim last, with the object. The
// caller has already taken the device out of openDevices, and no other thread may still be reading
// or writing it.
void destroy(hid_device* device) {
    stopInput(*device);
    releaseInterface(*device);
    delete device;
}

}  // namespace

void setWritesSubmittedByEventThread(bool byEventThread) {
    g_writesByEventThread.store(byEventThread);
}

// Affects enumerations that start afterwards; one in progress keeps its copy.
void setSysfsUsbRoot(const std::string& root) {
    SysfsRoot& s = sysfsRoot();
    MutexLock lock(s.mutex);
    s.path = root;
}

namespace {

// Frees a partly built list when enumeration fails half way.
struct EnumerationList {
    hid_device_info* head = nullptr;
    EnumerationList() = default;
    EnumerationList(const EnumerationList&) = delete;
    EnumerationList& operator=(const EnumerationList&) = delete;
    ~EnumerationList() { hid_free_enumeration(head); }
    // Leaves null behind, so the destructor has nothing to free and the caller owns the list.
    hid_device_info* release() { return std::exchange(head, nullptr); }
};

hid_device_info* enumerateDevices(uint16_t vendor_id, uint16_t product_id) {
    // Declared first and so released last: the device list and the descriptors below need the
    // context.
    ContextUse use;
    if (!use) {
        return nullptr;
    }
    const std::string root = currentSysfsRoot();
    EnumerationList records;
    // Points to the link to be filled next, first `head`, then the `next` of the latest record, so
    // records keep the order of the bus list.
    hid_device_info** tail = &records.head;
    DeviceList list(use.context());
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device* usb = list.devices[i];
        libusb_device_descriptor d{};
        // A vendor or product of 0 matches every value.
        if (libusb_get_device_descriptor(usb, &d) != 0 ||
            (vendor_id != 0 && d.idVendor != vendor_id) ||
            (product_id != 0 && d.idProduct != product_id)) {
            continue;
        }
        const ConfigPtr config = activeConfig(usb);
        if (!config) {
            continue;
        }
        // Filled at the first HID setting and shared by the others: a device is opened at most
        // once for its strings, and not at all when it has no HID interface.
        std::optional<DeviceStrings> strings;
        std::optional<std::string> portName;
        // Each HID setting gives one record, so a device with two HID interfaces appears twice,
        // with paths that differ in the last part.
        forEachHidSetting(*config, [&](const libusb_interface_descriptor& alt) {
            if (!strings) {
                strings = readDeviceStrings(usb, d);
                portName =
                    findPortName(root, libusb_get_bus_number(usb), libusb_get_device_address(usb));
            }
            auto* info = new hid_device_info;
            info->path = makePath(usb, alt.bInterfaceNumber);
            info->port_name = portName;
            info->vendor_id = d.idVendor;
            info->product_id = d.idProduct;
            info->serial_number = strings->serial;
            info->release_number = d.bcdDevice;
            info->manufacturer_string = strings->manufacturer;
            info->product_string = strings->product;
            info->interface_number = alt.bInterfaceNumber;
            *tail = info;
            tail = &info->next;
            return false;
        });
    }
    return records.release();
}

hid_device* openBySerial(uint16_t vendor_id, uint16_t product_id, const wchar_t* serial,
                         int* open_error) {
    storeError(open_error, kOpenFailed);
    hid_device_info* devices = hid_enumerate(vendor_id, product_id);
    std::string path;
    for (const hid_device_info* d = devices; d != nullptr; d = d->next) {
        // hid_enumerate treats 0 as "any"; an open does not, so a 0 here matches only a device
        // that really reports 0.
        if (d->vendor_id != vendor_id || d->product_id != product_id) {
            continue;
        }
        // Without a serial number the first match is taken. With one, a device whose serial could
        // not be read is passed over.
        if (serial == nullptr || (d->serial_number && *d->serial_number == serial)) {
            path = d->path;
            break;
        }
    }
    hid_free_enumeration(devices);
    if (path.empty()) {
        return nullptr;
    }
    // The device may have gone since the enumeration; its path then matches nothing and the open
    // fails in the ordinary way.
    return hid_open_path(path.c_str(), open_error);
}

hid_device* openPath(const char* path, int* open_error) {
    storeError(open_error, kOpenFailed);
    // Constructing it claims the context, and the unique_ptr gives the claim back on every early
    // return.
    auto device = std::make_unique<hid_device>();
    if (path == nullptr || !device->use) {
        return nullptr;
    }
    // Stays as it is when no interface has this path.
    int error = kOpenFailed;
    DeviceList list(device->use.context());
    for (ssize_t i = 0; i < list.count; ++i) {
        libusb_device* usb = list.devices[i];
        const ConfigPtr config = activeConfig(usb);
        // The path names one interface. Its alternate settings repeat it; the first one
        // decides, so the device is opened and locked at most once.
        if (config && forEachHidSetting(*config, [&](const libusb_interface_descriptor& alt) {
                if (makePath(usb, alt.bInterfaceNumber) != path) {
                    return false;
                }
                error = openInterface(*device, usb, alt);
                // Ends the search even when the open failed; `error` carries the outcome.
                return true;
            })) {
            break;
        }
    }
    storeError(open_error, error);
    if (error != kOpenOk) {
        return nullptr;
    }
    OpenDevices& open = openDevices();
    MutexLock lock(open.mutex);
    // Entered only when fully open. From here on hid_close or hid_exit destroys it, whichever
    // takes it out of the set first.
    open.devices.insert(device.get());
    return device.release();
}

// Into the device's own transfer and buffer, submitted by the event thread: nothing here
// touches the heap (unless a report is longer than any before).
int writeReport(hid_device* device, const unsigned char* data, size_t length) {
    if (device == nullptr || data == nullptr || length == 0) {
        return -1;
    }
    const unsigned char reportNumber = data[0];
    const bool numberSkipped = reportNumber == 0;
    const unsigned char* payload = data + (numberSkipped ? 1 : 0);
    const size_t payloadLength = length - (numberSkipped ? 1 : 0);
    const size_t setup = device->outEndpoint != 0 ? 0 : LIBUSB_CONTROL_SETUP_SIZE;
    MutexLock lock(device->writeMutex);
    libusb_transfer* transfer = device->output.get();
    if (transfer == nullptr) {
        return -1;
    }
    std::vector<unsigned char>& buffer = device->outputBuffer;
    if (buffer.size() < setup + payloadLength) {
        buffer.resize(setup + payloadLength);
    }
    if (payloadLength > 0) {
        std::memcpy(buffer.data() + setup, payload, payloadLength);
    }
    if (device->outEndpoint != 0) {
        libusb_fill_interrupt_transfer(transfer, device->handle, device->outEndpoint, buffer.data(),
                                       static_cast<int>(payloadLength), nullptr, nullptr,
                                       kWriteTimeoutMs);
    } else {
        // SET_REPORT(Output) on the control pipe.
        libusb_fill_control_setup(
            buffer.data(),
            static_cast<uint8_t>(static_cast<unsigned>(LIBUSB_REQUEST_TYPE_CLASS) |
                                 static_cast<unsigned>(LIBUSB_RECIPIENT_INTERFACE)),
            0x09, static_cast<uint16_t>((2 << 8) | reportNumber),
            static_cast<uint16_t>(device->interface), static_cast<uint16_t>(payloadLength));
        libusb_fill_control_transfer(transfer, device->handle, buffer.data(), nullptr, nullptr,
                                     kWriteTimeoutMs);
    }
    const int status = g_writesByEventThread.load()
                           ? runTransferOnEventThread(device->use.context(), transfer)
                           : runTransfer(transfer);
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        return -1;
    }
    return transfer->actual_length + (numberSkipped ? 1 : 0);
}

int readReport(hid_device* device, unsigned char* data, size_t length, int milliseconds,
               bool wakeable) {
    if (device == nullptr || data == nullptr) {
        return -1;
    }
    const ReportQueue::Read read = device->reports.read(data, length, milliseconds, wakeable);
    if (read.roomMade) {
        resumeInput(*device);
    }
    return read.result;
}

void wakeReader(hid_device* device) {
    if (device != nullptr) {
        device->reports.wake();
    }
}

int productString(hid_device* device, wchar_t* string, size_t max_length) {
    if (device == nullptr || string == nullptr || max_length == 0) {
        return -1;
    }
    const std::optional<std::wstring> product =
        readStringDescriptor(device->handle, device->productIndex);
    if (!product) {
        return -1;
    }
    // Leaves room for the terminator: with max_length 8, at most 7 characters are copied. A longer
    // name is cut and still counts as success.
    const size_t n = std::min(product->size(), max_length - 1);
    std::copy_n(product->data(), n, string);
    string[n] = L'\0';
    return 0;
}

// No exception leaves the layer: a failure inside is logged and is the operation's
// ordinary failure result.
template <class Result, class Body>
Result guarded(const char* operation, Result failure, Body body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        logLine(75, "USB HID %s failed: %s", operation, e.what());
    } catch (...) {
        logLine(75, "USB HID %s failed", operation);
    }
    return failure;
}

}  // namespace

hid_device_info* hid_enumerate(uint16_t vendor_id, uint16_t product_id) {
    return guarded<hid_device_info*>("enumeration", nullptr,
                                     [&] { return enumerateDevices(vendor_id, product_id); });
}

void hid_free_enumeration(hid_device_info* devices) {
    while (devices != nullptr) {
        // Read before the record is deleted. A null list is fine and does nothing.
        hid_device_info* next = devices->next;
        delete devices;
        devices = next;
    }
}

hid_device* hid_open(uint16_t vendor_id, uint16_t product_id, const wchar_t* serial,
                     int* open_error) {
    // Set before the guarded call, so the caller finds a defined error even when an exception ends
    // it.
    storeError(open_error, kOpenFailed);
    return guarded<hid_device*>(
        "open", nullptr, [&] { return openBySerial(vendor_id, product_id, serial, open_error); });
}

OpenFailure hid_take_open_failure() {
    return lastFailure.take();
}

int hid_find_holder(const std::string& node, std::chrono::milliseconds budget) {
    return findNodeHolder(node, {budget});
}

hid_device* hid_open_path(const char* path, int* open_error) {
    storeError(open_error, kOpenFailed);
    return guarded<hid_device*>("open", nullptr, [&] { return openPath(path, open_error); });
}

int hid_write(hid_device* device, const unsigned char* data, size_t length) {
    return guarded("write", -1, [&] { return writeReport(device, data, length); });
}

int hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    return guarded("read", -1,
                   [&] { return readReport(device, data, length, milliseconds, false); });
}

int hid_read_wakeable(hid_device* device, unsigned char* data, size_t length, int milliseconds) {
    return guarded("read", -1,
                   [&] { return readReport(device, data, length, milliseconds, true); });
}

void hid_wake(hid_device* device) {
    guarded("wake", 0, [&] {
        wakeReader(device);
        return 0;
    });
}

int hid_get_product_string(hid_device* device, wchar_t* string, size_t max_length) {
    return guarded("string read", -1, [&] { return productString(device, string, max_length); });
}

void hid_close(hid_device* device) {
    if (device == nullptr) {
        return;
    }
    {
        OpenDevices& open = openDevices();
        MutexLock lock(open.mutex);
        // Taking the device out of the set decides who destroys it: of two calls with the same
        // device only one finds it. The pointer is not followed before that.
        if (open.devices.erase(device) == 0) {
            return;  // closed already by hid_exit
        }
    }
    destroy(device);
}

int hid_exit() {
    hid_unwatch_arrivals();  // its claim would keep the context
    std::set<hid_device*> left;
    {
        OpenDevices& open = openDevices();
        MutexLock lock(open.mutex);
        left.swap(open.devices);
    }
    for (hid_device* device : left) {
        destroy(device);
    }
    const int exited = exitContext();
    return left.empty() ? exited : -1;
}

}  // namespace korvel::usbhid
