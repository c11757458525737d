// Finding who holds a board's device node: the flock holder from /proc/locks when it has
// the node open, else a process that has it open, within a budget. A plain file stands in
// for the node; child processes hold it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "link/backend/usb_holder.h"
#include "support/temp_dir.h"
#include "support/waiting_child.h"

namespace korvel::usbhid {
namespace {

// What a child does with the file before it tells the parent and waits.
enum class Hold {
    Open,  // opens it
    Lock,  // opens and locks it
    Wait   // opens it and waits for the lock (tells the parent before it blocks)
};

test::WaitingChild holding(const std::string& path, Hold hold) {
    int fd = -1;  // the child's own, shared by its two steps
    return test::WaitingChild(
        [&] {
            fd = ::open(path.c_str(), O_RDONLY);
            return fd >= 0 && (hold != Hold::Lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
        },
        [&] {
            if (hold == Hold::Wait) {
                ::flock(fd, LOCK_EX);
            }
        });
}

// A child that locks the file, hands the descriptor to a child of its own (the heir) and
// closes it, tells the parent the heir's pid, and stays until the parent closes the pipe
// (or, with `creatorExits`, leaves at once). Not a WaitingChild: the heir waits on the
// same pipe, and the parent is told a pid.
class LockPasser {
  public:
    LockPasser(const std::string& path, bool creatorExits) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);  // else the reads below never see the parent's close
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::_exit(1);
            }
            const pid_t heir = ::fork();
            char c = 0;
            if (heir == 0) {
                (void)!::read(release[0], &c, 1);
                ::_exit(0);
            }
            ::close(fd);  // the heir's copy keeps the lock
            const int told = static_cast<int>(heir);
            (void)!::write(ready[1], &told, sizeof told);
            if (!creatorExits) {
                (void)!::read(release[0], &c, 1);
                ::waitpid(heir, nullptr, 0);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        release_ = release[1];
        ok_ = ::read(ready[0], &heir_, sizeof heir_) == sizeof heir_;
        ::close(ready[0]);
        ::close(release[0]);
        if (creatorExits) {
            reap();
        }
    }
    ~LockPasser() {
        ::close(release_);
        reap();
    }
    LockPasser(const LockPasser&) = delete;
    LockPasser& operator=(const LockPasser&) = delete;

    bool ok() const { return ok_; }
    int heir() const { return heir_; }

  private:
    void reap() {
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    int release_ = -1;
    int heir_ = 0;
    bool ok_ = false;
};

// The plug-in's own budget is a few milliseconds: on a loaded machine the scan of /proc
// may not finish within it, and these cases are about what the search finds.
const HolderSearchBudget kPatient{std::chrono::seconds(30)};

std::string makeNode(const test::TempDir& dir, const char* name = "001") {
    const std::string node = dir.path() + "/" + name;
    ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0644));
    return node;
}

// Until /proc/locks shows a process blocked on a lock; false after a generous wait.
bool waiterShows() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(UsbHolderTest, FindsTheProcessHoldingOrOpeningTheNode) {
    test::TempDir dir;
    const std::string node = makeNode(dir);
    EXPECT_EQ(findNodeHolder(node, kPatient), 0) << "nobody has it";
    for (Hold hold : {Hold::Lock, Hold::Open}) {
        SCOPED_TRACE(hold == Hold::Lock ? "locked" : "only open");
        const test::WaitingChild holder = holding(node, hold);
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(findNodeHolder(node, kPatient), holder.pid());
    }
    EXPECT_EQ(findNodeHolder(dir.path() + "/missing", kPatient), 0);
}

// A process that only has the node open (it comes first in /proc) is not the one that
// keeps the board busy; nor is one waiting for the lock.
TEST(UsbHolderTest, TheLockHolderIsNamedBeforeOpenersAndWaiters) {
    test::TempDir dir;
    const std::string node = makeNode(dir);
    const test::WaitingChild opener = holding(node, Hold::Open);
    const test::WaitingChild locker = holding(node, Hold::Lock);
    ASSERT_TRUE(opener.ok() && locker.ok());
    EXPECT_EQ(findNodeHolder(node, kPatient), locker.pid());
    const test::WaitingChild waiter = holding(node, Hold::Wait);
    ASSERT_TRUE(waiter.ok());
    ASSERT_TRUE(waiterShows());
    EXPECT_EQ(findNodeHolder(node, kPatient), locker.pid());
}

// The pid /proc/locks gives is the process that took the lock. A daemon that took it and
// handed it to a child is not the holder once it has closed the node or gone.
TEST(UsbHolderTest, TheLockTakerCountsOnlyWhileItHasTheNodeOpen) {
    test::TempDir dir;
    for (bool creatorExits : {false, true}) {
        SCOPED_TRACE(creatorExits ? "taker gone" : "taker alive without the node");
        // The heir of a taker that left is nobody's child here: it may outlive the case.
        const std::string node = makeNode(dir, creatorExits ? "002" : "001");
        const LockPasser passer(node, creatorExits);
        ASSERT_TRUE(passer.ok());
        EXPECT_EQ(findNodeHolder(node, kPatient), passer.heir()) << "the heir that has it";
    }
}

// A search that runs out of its budget gives up: the line then says "another process".
TEST(UsbHolderTest, TheSearchKeepsToItsBudget) {
    test::TempDir dir;
    const std::string node = makeNode(dir);
    for (Hold hold : {Hold::Lock, Hold::Open}) {
        SCOPED_TRACE(hold == Hold::Lock ? "locked" : "only open");
        const test::WaitingChild holder = holding(node, hold);
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(findNodeHolder(node, {std::chrono::nanoseconds(0)}), 0);
        EXPECT_EQ(findNodeHolder(node, {std::chrono::seconds(10), 0}), 0);
        EXPECT_EQ(findNodeHolder(node, kPatient), holder.pid());
    }
}

}  // namespace
}  // namespace korvel::usbhid
