// Finding who holds a board's device node: the flock holder from /proc/locks, else a
// process that has it open. A plain file stands in for the node; a child process holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "link/backend/usb_holder.h"
#include "support/temp_dir.h"

namespace korvel::usbhid {
namespace {

// A child that opens the file (and locks it when asked), tells the parent, and waits
// until the parent closes the pipe.
class Holder {
  public:
    Holder(const std::string& path, bool lock) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);  // else the read below never sees the parent's close
            const int fd = ::open(path.c_str(), O_RDONLY);
            if (fd < 0 || (lock && ::flock(fd, LOCK_EX | LOCK_NB) != 0)) {
                ::_exit(1);
            }
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        ok_ = ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~Holder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    bool ok() const { return ok_; }
    int pid() const { return static_cast<int>(pid_); }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

TEST(UsbHolderTest, FindsTheProcessHoldingOrOpeningTheNode) {
    test::TempDir dir;
    const std::string node = dir.path() + "/001";
    ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0644));
    EXPECT_EQ(findNodeHolder(node), 0) << "nobody has it";
    for (bool lock : {true, false}) {
        SCOPED_TRACE(lock ? "locked" : "only open");
        Holder holder(node, lock);
        ASSERT_TRUE(holder.ok());
        EXPECT_EQ(findNodeHolder(node), holder.pid());
    }
    EXPECT_EQ(findNodeHolder(dir.path() + "/missing"), 0);
}

}  // namespace
}  // namespace korvel::usbhid
