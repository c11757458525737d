// korvel-host's session with one plug-in: the server's side of the lifecycle, the
// periodic watchdog answers, and the calls the commands make. Results are printed.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "cli/options.h"
#include "cli/printer.h"
#include "plugin_host.h"
#include "service_recorder.h"

namespace korvel::host {

class HostStandIn final {
  public:
    // Loads the library (throws std::runtime_error when it cannot); calls nothing yet.
    HostStandIn(const Options& options, HostServiceRecorder& recorder, RequestPrinter& printer);
    ~HostStandIn();  // unload()
    HostStandIn(const HostStandIn&) = delete;
    HostStandIn& operator=(const HostStandIn&) = delete;

    // Load, Open, then IOCTL code 1 and Read on threads of their own, and the watchdog
    // answers.
    void start();

    void writeCommand(const std::string& document);
    void writeWatchdogAnswer();
    void writeStorage(const std::string& document);
    void poll();
    void ioctl(uint32_t code);
    void seek();
    // Stops the watchdog answers, calls Close and waits for IOCTL code 1 and Read.
    void close();
    // Closes if not yet closed, calls Unload and unloads the library.
    void unload();
    bool unloaded() const { return unloaded_; }

  private:
    void report(const char* call, const CallResult& result, size_t statusOffset);
    void answerWatchdogs() EXCLUDES(watchdogMutex_);
    void stopWatchdogAnswers() EXCLUDES(watchdogMutex_);
    void awaitBlockingCall(BlockingCall* call, const char* name);

    const Options options_;
    RequestPrinter& printer_;
    PluginHost host_;
    bool unloaded_ = false;

    Mutex watchdogMutex_;
    CondVar watchdogWake_;
    bool stopWatchdog_ GUARDED_BY(watchdogMutex_) = false;
    std::thread watchdog_;
};

}  // namespace korvel::host
