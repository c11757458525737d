// korvel-gadget: one simulated board on a real USB stack. It creates a configfs gadget
// with a FunctionFS HID function, serves that function from a child process with the
// board firmware model behind it, binds the gadget to a UDC and prints "bound". SIGTERM,
// SIGINT or the end of the parent process unbinds, stops the child and removes the gadget.
//
//   korvel-gadget --name g1 --udc dummy_udc.0 --model basic|extended|poe
//                 [--serial S] [--product P] [--release 0x0100] [--alt-setting]
//                 [--shape hid|vendor|bulk|two]
//
// USB ids and strings are the model's unless given. While it runs, lines on stdin change
// the board's inputs, make it send notices or wait for the host's output changes
// (gadget/control.h); stdout carries their answers, "in N" whenever the host has taken N
// reports, "enabled" whenever the host has configured the board and "reset" whenever the
// board's watchdog has run out: the board then leaves the bus and comes back, as a board
// that restarts does.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "boardsim/board_model.h"
#include "gadget/configfs_gadget.h"
#include "gadget/ffs_server.h"

using korvel::gadget::ConfigfsGadget;
using korvel::gadget::GadgetSettings;

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: korvel-gadget --name N --udc U --model basic|extended|poe "
                 "[--serial S] [--product P] [--release R] [--alt-setting] "
                 "[--shape hid|vendor|bulk|two]\n");
    return 2;
}

struct Options {
    GadgetSettings settings;
    std::string model;
};

// The board as the options describe it; null for an unknown model.
std::shared_ptr<boardsim::BoardModel> makeBoard(const Options& o) {
    std::shared_ptr<boardsim::BoardModel> board;
    if (o.model == "basic") {
        board = boardsim::BoardModel::basic();
    } else if (o.model == "extended") {
        board = boardsim::BoardModel::extended();
    } else if (o.model == "poe") {
        board = boardsim::BoardModel::poe();
    } else {
        return nullptr;
    }
    if (!o.settings.serial.empty()) {
        board->setSerial(o.settings.serial);
    }
    if (!o.settings.product.empty()) {
        board->setProductString(o.settings.product);
    }
    return board;
}

bool parse(int argc, char** argv, Options& o) {
    GadgetSettings& s = o.settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--alt-setting") {
            s.altSetting = true;
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--name") {
            s.name = value;
        } else if (arg == "--udc") {
            s.udc = value;
        } else if (arg == "--model") {
            o.model = value;
        } else if (arg == "--release") {
            s.release = static_cast<uint16_t>(std::strtoul(value, nullptr, 0));
        } else if (arg == "--serial") {
            s.serial = value;
        } else if (arg == "--product") {
            s.product = value;
        } else if (arg == "--shape" && korvel::gadget::shapeNamed(value)) {
            s.shape = value;
        } else {
            return false;
        }
    }
    return !s.name.empty() && !s.udc.empty() && !o.model.empty();
}

// In the server: the supervisor holds the UDC.
void askForReset() {
    ::kill(::getppid(), SIGUSR1);
}

void signalReady(void* context) {
    const int fd = *static_cast<int*>(context);
    const char byte = 1;
    ::write(fd, &byte, 1);
    ::close(fd);
}

// Runs the FunctionFS server; the child never returns.
pid_t startServer(const ConfigfsGadget& gadget, const Options& options, int& readyFd) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(fds[0]);
        int writeFd = fds[1];
        std::_Exit(
            korvel::gadget::serveFunction(gadget.functionDir(), options.settings.altSetting,
                                          *korvel::gadget::shapeNamed(options.settings.shape),
                                          makeBoard(options), signalReady, &writeFd, askForReset));
    }
    ::close(fds[1]);
    readyFd = fds[0];
    return child;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    const std::shared_ptr<boardsim::BoardModel> board =
        parse(argc, argv, options) ? makeBoard(options) : nullptr;
    if (!board) {
        return usage();
    }
    // The server builds its own board after the fork; this one only names the device.
    const boardsim::UsbIdentity identity = board->identity();
    GadgetSettings& settings = options.settings;
    settings.vendorId = identity.vendorId;
    settings.productId = identity.productId;
    settings.serial = identity.serial;
    settings.product = identity.product;
    settings.manufacturer = identity.manufacturer;
    // Whoever started the gadget owns it: when it dies, the gadget goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGCHLD);
    sigaddset(&stopSignals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

    ConfigfsGadget gadget(settings);
    if (!gadget.create()) {
        return 1;
    }
    int readyFd = -1;
    const pid_t server = startServer(gadget, options, readyFd);
    char byte = 0;
    const bool ready = server > 0 && ::read(readyFd, &byte, 1) == 1;
    int status = 1;
    if (ready && gadget.bind()) {
        std::printf("bound\n");
        std::fflush(stdout);
        int signal = 0;
        while (sigwait(&stopSignals, &signal) == 0 && signal == SIGUSR1) {
            gadget.unbind();
            std::printf("reset\n");
            std::fflush(stdout);
            gadget.bind();
        }
        status = signal == SIGCHLD ? 1 : 0;
    }
    gadget.unbind();
    if (server > 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
    return status;
}
