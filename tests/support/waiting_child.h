// A child process that does a piece of work (takes a lock, opens files, names itself),
// tells the parent how it went, and stays until the parent lets it go: a real process
// with a pid nobody else has, for what looks at other processes through /proc.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvel::test {

class WaitingChild {
  public:
    // `work` () -> bool runs in the child; ok() says whether it returned true there.
    template <typename Work>
    explicit WaitingChild(Work work) : WaitingChild(work, [] {}) {}
    // As above; once the parent has been told of a `work` that went well, `then` () runs
    // in the child before it waits. It may block for good: the destructor kills the child.
    template <typename Work, typename Then>
    WaitingChild(Work work, Then then) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);  // else the read below never sees the parent's close
            char c = work() ? 1 : 0;
            (void)!::write(ready[1], &c, 1);
            if (c == 1) {
                then();
            }
            (void)!::read(release[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        ok_ = ::read(ready[0], &c, 1) == 1 && c == 1;
        ::close(ready[0]);
    }
    // Killed as well: a later child holds a copy of this one's pipe, so closing it is not
    // enough.
    ~WaitingChild() {
        ::close(release_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WaitingChild(const WaitingChild&) = delete;
    WaitingChild& operator=(const WaitingChild&) = delete;

    bool ok() const { return ok_; }
    int pid() const { return static_cast<int>(pid_); }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

}  // namespace korvel::test
