// What a busy board costs a discovery pass on a host with many open descriptors: the
// search for the process that holds the board's node (/proc/locks, then /proc/*/fd), as
// the plug-in runs it for a line it will print (its budget) and as it ran before, in
// every pass without a bound. A plain file stands in for the node; a child holds it, with
// its lock or only open, and other children hold 0 or 100,000 descriptors.
//
// Later passes that meet the same board and cause print nothing and search nothing: the
// busy board then costs them no more than on an idle host.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/backend/usb_holder.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvel::usbhid::findNodeHolder;
using korvel::usbhid::HolderSearchBudget;

constexpr int kRuns = 15;
constexpr int kLoad = 100000;
constexpr int kPerChild = 10000;

// A child that does `work`, tells the parent, and waits until the parent lets it go.
class Child {
  public:
    template <typename Work>
    explicit Child(Work work) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char c = work() ? 1 : 0;
            (void)!::write(ready[1], &c, 1);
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
    // Killed: a later child holds a copy of this one's pipe, so closing it is not enough.
    ~Child() {
        ::close(release_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool ok() const { return ok_; }
    int pid() const { return static_cast<int>(pid_); }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool ok_ = false;
};

bool openMany(int count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < count; ++i) {
        if (::open("/dev/null", O_RDONLY) < 0) {
            return false;
        }
    }
    return true;
}

struct Figures {
    double median;
    double worst;
    int found;
};

Figures measure(const std::string& node, const HolderSearchBudget& budget) {
    std::vector<double> ms;
    int found = 0;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = Clock::now();
        found = findNodeHolder(node, budget);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back(), found};
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    char dir[] = "/tmp/korvel-holder-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string node = std::string(dir) + "/001";
    ::close(::open(node.c_str(), O_CREAT | O_WRONLY, 0644));
    const HolderSearchBudget unbounded{std::chrono::hours(1)};
    const HolderSearchBudget plugin{};

    std::printf("holder search for a busy board's line, %d runs each, ms (median / worst)\n",
                kRuns);
    std::printf("%-10s %-22s %-24s %-24s\n", "holder", "extra descriptors", "unbounded (before)",
                "budget (the plug-in)");
    double budgetIdle[2] = {0, 0};  // by holder kind, without the extra descriptors
    bool goal = true;
    for (int load : {0, kLoad}) {
        std::vector<Child*> loaders;
        for (int left = load; left > 0; left -= kPerChild) {
            const int count = std::min(left, kPerChild);
            loaders.push_back(new Child([count] { return openMany(count); }));
            if (!loaders.back()->ok()) {
                std::fprintf(stderr, "a child could not open %d descriptors\n", count);
                return 1;
            }
        }
        for (int locked = 1; locked >= 0; --locked) {
            Child holder([&node, locked] {
                const int fd = ::open(node.c_str(), O_RDONLY);
                return fd >= 0 && (locked == 0 || ::flock(fd, LOCK_EX | LOCK_NB) == 0);
            });
            if (!holder.ok()) {
                std::fprintf(stderr, "the holder could not take the node\n");
                return 1;
            }
            const Figures before = measure(node, unbounded);
            const Figures now = measure(node, plugin);
            std::printf("%-10s %-22d %7.2f / %7.2f %s  %7.2f / %7.2f %s\n",
                        locked != 0 ? "lock" : "open only", load, before.median, before.worst,
                        before.found == holder.pid() ? "named " : "not found", now.median,
                        now.worst, now.found == holder.pid() ? "named " : "another process");
            if (load == 0) {
                budgetIdle[locked] = now.median;
            } else {
                // A pass without a busy board searches nothing.
                goal = goal && now.median <= 20.0;
                std::printf(
                    "%-10s the first pass that meets it: %+.2f ms (median) against a "
                    "pass without it, %+.2f ms against an idle host; goal <= 20 ms\n",
                    "", now.median, now.median - budgetIdle[locked]);
            }
        }
        for (Child* loader : loaders) {
            delete loader;
        }
    }
    std::printf("later passes over the same busy board: no search (the cause is told once)\n");
    std::printf("goal %s\n", goal ? "met" : "MISSED");
    ::unlink(node.c_str());
    ::rmdir(dir);
    return goal ? 0 : 2;
}
