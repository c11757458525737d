// The udev rule on a real kernel USB stack: with it, a user of the rule's group opens a
// board; a user outside the group is refused, and korvel-boards and the plug-in say so.
// Runs in the test guest only (as root, /etc a tmpfs of links): it adds the group to the
// guest's /etc/group and the rule to /run/udev/rules.d, and takes both away again.
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "usb_rig.h"

namespace korvel::usbrig {
namespace {

constexpr gid_t kGroup = 4242;   // the rule's group, "korvel"
constexpr uid_t kMember = 4243;  // in it
constexpr uid_t kOther = 4244;   // not in it
constexpr const char* kRule = "/run/udev/rules.d/60-korvel.rules";

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool inGuest() {
    struct statfs fs {};
    return ::statfs("/etc", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::getuid() == 0;
}

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs `args` as `uid` (with `groups` as its only groups) in a directory of its own.
ToolRun runAs(uid_t uid, const std::vector<gid_t>& groups, const std::vector<std::string>& args,
              const std::string& input = std::string()) {
    char pattern[] = "/tmp/korvel-udev-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    EXPECT_EQ(::chown(dir.c_str(), uid, uid), 0);
    std::ofstream(dir + "/input") << input;
    const std::string out = dir + "/out";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0 || ::setgroups(groups.size(), groups.data()) != 0 ||
            ::setgid(uid) != 0 || ::setuid(uid) != 0 || !std::freopen("input", "r", stdin) ||
            !std::freopen("out", "w", stdout) || ::dup2(1, 2) < 0) {
            ::_exit(126);
        }
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ToolRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out)};
    std::system(("rm -rf " + dir).c_str());
    return run;
}

class UdevRule : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!inGuest()) {
            GTEST_SKIP() << "only in the USB test guest";
        }
        // The guest's /etc/group is a link to the host's: a copy with the group instead.
        const std::string groups = readFile("/etc/group");
        ASSERT_EQ(::unlink("/etc/group"), 0);
        std::ofstream("/etc/group") << groups << "korvel:x:" << kGroup << ":\n";
        ::mkdir("/run/udev/rules.d", 0755);
        ASSERT_EQ(std::system(("cp " KORVEL_UDEV_RULE " " + std::string(kRule)).c_str()), 0);
        ASSERT_EQ(std::system("udevadm control --reload"), 0);
        ruleSet_ = true;
    }
    void TearDown() override {
        gadget_.reset();
        if (ruleSet_) {
            ::unlink(kRule);
            std::system("udevadm control --reload");
            ::unlink("/etc/group");
            ::symlink("/mnt/etc/group", "/etc/group");
        }
    }

    std::unique_ptr<Gadget> gadget_;
    bool ruleSet_ = false;
};

TEST_F(UdevRule, TheGroupOpensTheBoardAndOthersAreToldWhyNot) {
    gadget_ = std::make_unique<Gadget>(boardA());
    const std::string serial = boardA().serial;
    const std::vector<Record> records = recordsOf(serial);
    ASSERT_FALSE(records.empty());
    const std::string node = nodeOfPath(records.front().path);
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u) << node;
    EXPECT_EQ(st.st_gid, kGroup) << node;

    // korvel-boards: the member sees the board free, with its type; the other user the
    // documented refusal and exit status 2.
    ToolRun member = runAs(kMember, {kGroup}, {KORVEL_BOARDS_PATH, "--json"});
    EXPECT_EQ(member.status, 0) << member.out;
    EXPECT_NE(member.out.find("\"serial\": \"" + serial + "\""), std::string::npos) << member.out;
    EXPECT_NE(member.out.find("\"state\": \"free\", \"type\": \"DIOX\""), std::string::npos)
        << member.out;
    ToolRun other = runAs(kOther, {kOther}, {KORVEL_BOARDS_PATH});
    EXPECT_EQ(other.status, 2) << other.out;
    EXPECT_NE(other.out.find("cannot open: Permission denied"), std::string::npos) << other.out;

    // The plug-in itself, in the host stand-in: opened for the member; for the other user
    // the level-75 line with the node, the reason and what to do.
    const std::string script = "wait Loaded and opened. 120\n";
    member = runAs(kMember, {kGroup},
                   {KORVEL_HOST_PATH, "--plugin", KORVEL_PLUGIN, "--log-level", "25",
                    "--watchdog-period", "0", "--script", "input"},
                   script);
    EXPECT_EQ(member.status, 0) << member.out;
    EXPECT_NE(member.out.find("log 25: usbdio " + serial + " opened successfully"),
              std::string::npos)
        << member.out;
    other = runAs(kOther, {kOther},
                  {KORVEL_HOST_PATH, "--plugin", KORVEL_PLUGIN, "--log-level", "25",
                   "--watchdog-period", "0", "--script", "input"},
                  script);
    EXPECT_EQ(other.status, 0) << other.out;
    // A board this user may not open shows no serial: it is named by its node and port.
    EXPECT_NE(other.out.find("log 75: usbdio board at " + node + " (port " +
                             records.front().portName.value_or("?") +
                             ") cannot be opened: Permission denied; the server's user needs "
                             "read and write access to the node: install the udev rule "
                             "60-korvel.rules, add the user to group korvel"),
              std::string::npos)
        << other.out;
    EXPECT_NE(other.out.find("log 25: usbdio: 1 board found, 0 opened"), std::string::npos)
        << other.out;
}

}  // namespace
}  // namespace korvel::usbrig
