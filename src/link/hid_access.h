// The USB HID access layer: the narrow seam between the HID device wrapper and a
// backend. Two backends implement it: src/link/backend/hid_libusb.cpp (the real one, on
// libusb-1.0, with a usbfs lock per open board) and tools/simbus (simulated boards in
// the same process). Nothing above this header knows which one is linked in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace korvel::usbhid {

// One HID-class interface (and alternate setting) of an attached USB device.
struct hid_device_info {
    std::string path;                      // backend's own format; only it interprets it
    std::optional<std::string> port_name;  // sysfs name, e.g. "1-1.4"; stable across re-plug
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::optional<std::wstring> serial_number;
    uint16_t release_number = 0;
    std::optional<std::wstring> manufacturer_string;
    std::optional<std::wstring> product_string;
    uint16_t usage_page = 0;
    uint16_t usage = 0;
    int interface_number = -1;
    hid_device_info* next = nullptr;
};

// An open device; opaque to the caller.
struct hid_device;

// Open errors stored by the open operations.
constexpr int kOpenOk = 0;
constexpr int kOpenFailed = -1;
constexpr int kOpenLocked = -2;  // another holder has the board's device node locked

// Why the calling thread's last open of a found board failed, for the log; taking it
// clears it. An open that finds no record with the ids and serial leaves it as it was;
// one that opens clears it.
struct OpenFailure {
    std::string node;       // the board's device node (or the backend's name for it)
    int error = 0;          // errno of the failing step; 0 when nothing failed
    bool heldHere = false;  // busy because a device of this process holds the node
};
OpenFailure hid_take_open_failure();

// Who holds the node of a busy board: a process id, or 0 when none is found within the
// time budget. Costly on a host with many open descriptors (about 5 microseconds each), so
// it is asked only for what will be printed, by a caller that holds no lock others wait for.
int hid_find_holder(const std::string& node, std::chrono::milliseconds budget);

// Every matching interface (0 matches any id); the caller frees the list.
hid_device_info* hid_enumerate(uint16_t vendor_id, uint16_t product_id);
void hid_free_enumeration(hid_device_info* devices);

// First record with these ids whose serial equals `serial` (a record without a serial
// never matches a given text; a null serial takes the first record). open_error may be null.
hid_device* hid_open(uint16_t vendor_id, uint16_t product_id, const wchar_t* serial,
                     int* open_error);
hid_device* hid_open_path(const char* path, int* open_error);

// data[0] is the report number (0, not sent on the wire but counted). Returns the bytes
// written including it, or -1.
int hid_write(hid_device* device, const unsigned char* data, size_t length);

// Oldest queued input report at once, else waits on the monotonic clock up to
// `milliseconds` (-1: no limit, 0: do not wait). 0 on time-out, -1 when the device is gone.
int hid_read_timeout(hid_device* device, unsigned char* data, size_t length, int milliseconds);

// hid_read_timeout that also returns 0 when hid_wake is called during the wait, or was
// called since the last read of this kind returned; such a read uses the wake up.
int hid_read_wakeable(hid_device* device, unsigned char* data, size_t length, int milliseconds);

// Wakes the wakeable read on this device that waits now, or else the next one. Safe from
// any thread while the device is open; null is ignored.
void hid_wake(hid_device* device);

// 0 with the string cut to max_length - 1 characters and terminated, or -1.
int hid_get_product_string(hid_device* device, wchar_t* string, size_t max_length);

// Stops the reader, releases interface and lock, closes. Null is ignored.
void hid_close(hid_device* device);

// Arrival notices: `notice` runs each time a device with `vendor_id` and one of the
// `count` product ids appears on the bus. It runs on a thread of the backend, must return
// quickly and must not call this layer. 0 when notices will come; -1 when this backend
// cannot give them (logged once). A later call replaces the earlier one.
using ArrivalNotice = void (*)();
int hid_watch_arrivals(uint16_t vendor_id, const uint16_t* product_ids, size_t count,
                       ArrivalNotice notice);
// Stops the notices: once it returns, none runs any more. Safe without a watch.
void hid_unwatch_arrivals();

// Releases the backend's process-wide state (the USB context and its event thread), so
// the library holding it can be unloaded. Every device must be closed first, and the
// arrival notices stopped.
int hid_exit();

}  // namespace korvel::usbhid
