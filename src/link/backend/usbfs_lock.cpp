/*
 * Opens a device node and takes a non-blocking flock on it. The open descriptor is the lock
 * itself, so fd_ stays -1 until both steps have succeeded.
 */
#include "link/backend/usbfs_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvel::usbhid {

UsbfsLock::Result UsbfsLock::take(int bus, int address) {
    release();
    error_ = 0;
    std::snprintf(node_, sizeof node_, "/dev/bus/usb/%03d/%03d", bus, address);
    // Close-on-exec: a child that inherited the descriptor would keep the lock alive.
    const int fd = ::open(node_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        return Result::Unavailable;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved before close, which may overwrite errno. EWOULDBLOCK alone means another holder;
        // ENOLCK, for one, gives Unavailable.
        error_ = errno;
        const bool locked = error_ == EWOULDBLOCK;
        ::close(fd);
        return locked ? Result::Locked : Result::Unavailable;
    }
    fd_ = fd;
    return Result::Held;
}

void UsbfsLock::release() {
    if (fd_ < 0) {
        return;
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace korvel::usbhid
