// Opening boards on a real USB stack: the usbfs lock against a second holder in this or
// another process, unreadable nodes, interfaces that cannot be claimed, and that no
// open, failed or not, leaves a descriptor, lock or thread behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/usb_dio_hid_device.h"
#include "support/process_counts.h"
#include "usb_rig.h"

using namespace korvel;
using namespace korvel::usbrig;
using usbhid::hid_close;
using usbhid::hid_device;
using usbhid::hid_open;
using usbhid::hid_open_path;

namespace {

const std::vector<uint32_t> kIds(kBoardIds.begin(), kBoardIds.end());

// Descriptors and threads of this process; opendir's own descriptor is not counted.
struct Resources {
    size_t fds = 0;
    size_t threads = 0;
    bool operator==(const Resources& o) const { return fds == o.fds && threads == o.threads; }
};

Resources count() {
    return {test::entriesOf("/proc/self/fd") - 1, test::entriesOf("/proc/self/task")};
}

// A joined thread can stay listed in /proc for a moment while the kernel finishes it, so
// the count is taken once it has held still for a while. A leaked thread never leaves.
Resources settled() {
    Resources last = count();
    for (int same = 0; same < 10;) {
        std::this_thread::sleep_for(20ms);
        const Resources now = count();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << r.fds << " descriptors, " << r.threads << " threads";
}

// Whether another holder could take the node's lock now.
bool lockIsFree(const std::string& node) {
    const int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return free;
}

std::string pathOf(const Gadget& board) {
    const std::vector<Record> records = recordsOf(board.setup().serial);
    return records.empty() ? std::string() : records.front().path;
}

class Open : public ::testing::Test {
  protected:
    Gadget board_{boardA()};  // the board whose interface repeats in an alternate setting
    std::string path_ = pathOf(board_);
    std::string node_ = nodeOfPath(path_);
    std::wstring serial_ = wide(board_.setup().serial);
};

TEST_F(Open, BySerialAndPathLocksTheNodeForExactlyAsLongAsTheDevice) {
    const Resources before = settled();
    int error = 1;
    hid_device* device = hid_open(kBoardVendorId, kExtendedBoardProductId, serial_.c_str(), &error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(error, usbhid::kOpenOk);
    EXPECT_FALSE(lockIsFree(node_));
    hid_close(device);
    EXPECT_TRUE(lockIsFree(node_));
    EXPECT_EQ(settled(), before);

    // The path repeats in the alternate setting: opened and locked once all the same.
    device = hid_open_path(path_.c_str(), &error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(error, usbhid::kOpenOk);
    hid_close(device);
    EXPECT_EQ(settled(), before);
}

TEST_F(Open, NoMatchingBoardIsAPlainFailure) {
    int error = 1;
    EXPECT_EQ(hid_open(kBoardVendorId, kExtendedBoardProductId, L"no-such-serial", &error),
              nullptr);
    EXPECT_EQ(error, usbhid::kOpenFailed);
    error = 1;
    EXPECT_EQ(hid_open(kBoardVendorId, kBasicBoardProductId, nullptr, &error), nullptr);
    EXPECT_EQ(error, usbhid::kOpenFailed);
    error = 1;
    EXPECT_EQ(hid_open_path("00ff:00ff:00", &error), nullptr);
    EXPECT_EQ(error, usbhid::kOpenFailed);
    // A null serial takes the first record; no open error asked for.
    hid_device* device = hid_open(kBoardVendorId, kExtendedBoardProductId, nullptr, nullptr);
    EXPECT_NE(device, nullptr);
    hid_close(device);
}

TEST_F(Open, SecondHolderInThisProcessIsBusyUntilTheFirstCloses) {
    const Resources before = settled();
    int error = 1;
    hid_device* first = hid_open_path(path_.c_str(), &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(hid_open_path(path_.c_str(), &error), nullptr);
    EXPECT_EQ(error, usbhid::kOpenLocked);
    hid_close(first);
    hid_device* second = hid_open_path(path_.c_str(), &error);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(error, usbhid::kOpenOk);
    hid_close(second);
    EXPECT_EQ(settled(), before);
}

TEST_F(Open, TwoWrappersInOneProcess) {
    UsbDioHidDevice first;
    UsbDioHidDevice second;
    ASSERT_EQ(first.open(kIds, board_.setup().serial), NoError);
    EXPECT_EQ(second.open(kIds, board_.setup().serial), DeviceBusy);
    EXPECT_FALSE(second.isOpen());
    first.close();
    EXPECT_EQ(second.open(kIds, board_.setup().serial), NoError);
}

TEST_F(Open, TwoProcesses) {
    {
        // The other process holds the board: the wrapper here answers busy.
        Child holder({"open-path", path_});
        ASSERT_EQ(holder.readLine(), std::string("error 0"));
        UsbDioHidDevice wrapper;
        EXPECT_EQ(wrapper.open(kIds, board_.setup().serial), DeviceBusy);
        holder.writeLine("close");
        EXPECT_EQ(holder.finish(), 0);
        EXPECT_EQ(wrapper.open(kIds, board_.setup().serial), NoError);
        // Now this process holds it: the other one is refused as locked.
        Child second({"open-path", path_});
        EXPECT_EQ(second.readLine(), std::string("error -2"));
        EXPECT_EQ(second.finish(), 0);
        wrapper.close();
    }
    Child last({"open-path", path_});
    EXPECT_EQ(last.readLine(), std::string("error 0"));
    EXPECT_EQ(last.finish(), 0);
}

TEST_F(Open, UnreadableDeviceNodeFailsWithoutLocking) {
    struct stat st {};
    ASSERT_EQ(stat(node_.c_str(), &st), 0);
    ASSERT_EQ(chmod(node_.c_str(), 0600), 0);
    Child nobody({"open-path", path_, "--nobody"});
    EXPECT_EQ(nobody.readLine(), std::string("error -1"));
    EXPECT_EQ(nobody.finish(), 0);
    ASSERT_EQ(chmod(node_.c_str(), st.st_mode & 07777), 0);
    // With the node readable again the same user gets as far as the USB open, which
    // needs write access: still a plain failure, never "locked".
    Child again({"open-path", path_, "--nobody"});
    EXPECT_EQ(again.readLine(), std::string("error -1"));
    EXPECT_EQ(again.finish(), 0);
    EXPECT_TRUE(lockIsFree(node_));
}

// Claims the board's interface through a libusb handle of its own, without the lock.
class ForeignClaim {
  public:
    ForeignClaim() {
        if (libusb_init(&context_) != 0) {
            return;
        }
        handle_ =
            libusb_open_device_with_vid_pid(context_, kBoardVendorId, kExtendedBoardProductId);
        if (handle_ != nullptr) {
            libusb_set_auto_detach_kernel_driver(handle_, 1);
            claimed_ = libusb_claim_interface(handle_, 0) == 0;
        }
    }
    ~ForeignClaim() {
        if (claimed_) {
            libusb_release_interface(handle_, 0);
        }
        if (handle_ != nullptr) {
            libusb_close(handle_);
        }
        if (context_ != nullptr) {
            libusb_exit(context_);
        }
    }
    bool claimed() const { return claimed_; }

  private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    bool claimed_ = false;
};

TEST_F(Open, InterfaceThatCannotBeClaimedReleasesTheLock) {
    const Resources before = settled();
    {
        ForeignClaim claim;
        ASSERT_TRUE(claim.claimed());
        const Resources withClaim = settled();
        int error = 1;
        EXPECT_EQ(hid_open_path(path_.c_str(), &error), nullptr);
        EXPECT_EQ(error, usbhid::kOpenFailed);
        EXPECT_TRUE(lockIsFree(node_));
        EXPECT_EQ(settled(), withClaim);
        // Another holder is not refused as locked; it fails on the claim as well.
        Child other({"open-path", path_});
        EXPECT_EQ(other.readLine(), std::string("error -1"));
        EXPECT_EQ(other.finish(), 0);
        UsbDioHidDevice wrapper;
        EXPECT_EQ(wrapper.open(kIds, board_.setup().serial), OpenFailed);
    }
    int error = 1;
    hid_device* device = hid_open_path(path_.c_str(), &error);
    EXPECT_NE(device, nullptr);
    EXPECT_EQ(error, usbhid::kOpenOk);
    hid_close(device);
    EXPECT_EQ(settled(), before);
}

TEST_F(Open, ExitClosesWhatIsLeftAndEndsEveryThread) {
    hid_device* device = hid_open_path(path_.c_str(), nullptr);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(usbhid::hid_exit(), -1) << "a device was still open";
    EXPECT_TRUE(lockIsFree(node_));
    EXPECT_EQ(settled().threads, threadsAtStart());
    hid_close(device);  // closed already: ignored
    EXPECT_EQ(usbhid::hid_exit(), 0);
    // The next use starts over.
    device = hid_open_path(path_.c_str(), nullptr);
    EXPECT_NE(device, nullptr);
    hid_close(device);
}

}  // namespace
