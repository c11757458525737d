/*
 * Takes one plug-in through its lifecycle and prints how the commands' calls came back. start()
 * brings it up; each command method then makes one call through host_ and gives the result to
 * report(). Meanwhile a thread sends the periodic watchdog answers until stopWatchdog_ is set
 * under watchdogMutex_. close() and unload() end that thread before they call the plug-in, and
 * unload() runs close() itself.
 */
#include "cli/stand_in.h"

#include <chrono>

namespace korvel::host {
namespace {

constexpr size_t kWriteStatus = 16;
constexpr size_t kIoctlStatus = 12;
constexpr size_t kSeekStatus = 8;
const std::string kPollDocument = "<Kalo><Devices ID=\"4390912\" Poll=\"1\"/></Kalo>";

}  // namespace

HostStandIn::HostStandIn(const Options& options, HostServiceRecorder& recorder,
                         RequestPrinter& printer)
    : options_(options), printer_(printer), host_(options.plugin, recorder) {}

HostStandIn::~HostStandIn() {
    unload();
}

void HostStandIn::start() {
    printer_.note("loading " + host_.path());
    host_.load();
    host_.open();
    host_.startEventLoop();
    host_.startRead();
    if (options_.watchdogPeriod > 0) {
        watchdog_ = std::thread([this] { answerWatchdogs(); });
    }
}

void HostStandIn::report(const char* call, const CallResult& result, size_t statusOffset) {
    const RecordBuffer& out = result.after.output;
    // A fresh record holds 0xCC in every byte, so without this comparison an unwritten status
    // would print as -858993460.
    const bool untouched = out.wordAt(statusOffset) == result.before.output.wordAt(statusOffset);
    const std::string status = untouched ? "untouched" : std::to_string(out.signedAt(statusOffset));
    printer_.note(std::string(call) + " returned " + std::to_string(result.returned) +
                  ", status word " + std::to_string(statusOffset) + ": " + status);
}

void HostStandIn::writeCommand(const std::string& document) {
    report("Write", host_.write(document), kWriteStatus);
}

void HostStandIn::writeWatchdogAnswer() {
    report("Write (watchdog answer)", host_.writeWatchdogAnswer(), kWriteStatus);
}

void HostStandIn::writeStorage(const std::string& document) {
    report("IOCTL 2", host_.ioctl(2, document), kIoctlStatus);
}

void HostStandIn::poll() {
    printer_.note("command " + kPollDocument);  // as "command poll" shows it
    report("Write (poll)", host_.write(kPollDocument), kWriteStatus);
}

void HostStandIn::ioctl(uint32_t code) {
    report(("IOCTL " + std::to_string(code)).c_str(), host_.ioctl(code), kIoctlStatus);
}

void HostStandIn::seek() {
    report("Seek", host_.seek(), kSeekStatus);
}

void HostStandIn::answerWatchdogs() {
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(options_.watchdogPeriod));
    MutexLock lock(watchdogMutex_);
    auto next = std::chrono::steady_clock::now() + period;
    while (!stopWatchdog_) {
        // A wake-up leaves `next` as it was, so a spurious one does not put off the answer.
        if (watchdogWake_.waitUntil(lock, next) || stopWatchdog_) {
            continue;  // woken, perhaps spuriously: look at the flag again
        }
        // Released during the call, so that stopWatchdogAnswers() can set the flag while the
        // plug-in is still busy with the write.
        lock.unlock();
        host_.writeWatchdogAnswer();
        lock.lock();
        // Counted from the end of the write: a slow call delays the next answer instead of causing
        // a burst of late ones.
        next = std::chrono::steady_clock::now() + period;
    }
}

void HostStandIn::stopWatchdogAnswers() {
    {
        MutexLock lock(watchdogMutex_);
        stopWatchdog_ = true;
    }
    watchdogWake_.notifyAll();
    // Not joinable when the period was not positive or an earlier close() has joined it, so both
    // close() and unload() may come here.
    if (watchdog_.joinable()) {
        watchdog_.join();
    }
}

void HostStandIn::awaitBlockingCall(BlockingCall* call, const char* name) {
    if (call == nullptr) {
        return;
    }
    if (!call->waitDone(std::chrono::seconds(5))) {
        printer_.note(std::string(name) + " has not returned 5 s after Close; still waiting");
    }
    call->join();
    printer_.note(std::string(name) + " returned");
}

void HostStandIn::close() {
    if (unloaded_ || !host_.loaded() || host_.closed()) {
        return;
    }
    // Must come before Close: afterwards no periodic answer can overlap Close or follow it.
    stopWatchdogAnswers();
    host_.close();
    printer_.note("Close returned");
    awaitBlockingCall(host_.eventLoopCall(), "IOCTL 1");
    awaitBlockingCall(host_.readCall(), "Read");
}

void HostStandIn::unload() {
    if (unloaded_) {
        return;
    }
    stopWatchdogAnswers();
    if (host_.loaded()) {
        close();
        host_.unload();
        printer_.note("Unload returned");
    }
    host_.shutDown();
    // Set only at the end, because close() returns without calling Close once this is true.
    unloaded_ = true;
    printer_.note("plug-in unloaded");
}

}  // namespace korvel::host
