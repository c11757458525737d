// The exclusive advisory lock on a board's usbfs device node. It is held per open
// descriptor, so two holders in one process exclude each other as two processes do.
#pragma once

namespace korvel::usbhid {

class UsbfsLock {
  public:
    enum class Result { Held, Unavailable, Locked };

    UsbfsLock() = default;
    ~UsbfsLock() { release(); }
    UsbfsLock(const UsbfsLock&) = delete;
    UsbfsLock& operator=(const UsbfsLock&) = delete;

    // Opens /dev/bus/usb/<bus>/<address> read-only and locks it without waiting.
    // Unavailable: the node cannot be opened (missing, no permission) or locked for another
    // reason; Locked: another descriptor of the node holds the lock.
    Result take(int bus, int address);
    // Unlocks and closes the node; safe when nothing is held.
    void release();
    bool held() const { return fd_ >= 0; }
    // The node of the last take and the errno of its failure (0 after a take that held).
    const char* node() const { return node_; }
    int error() const { return error_; }

  private:
    int fd_ = -1;
    int error_ = 0;
    char node_[32] = {};
};

}  // namespace korvel::usbhid
