// Drives one plug-in as the video-recorder server would: its calls with fresh records,
// and the two calls that keep a host thread (IOCTL code 1 and Read) on threads of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "plugin_library.h"
#include "records.h"
#include "service_recorder.h"

namespace korvel::host {

// One finished call: the records as handed in and as the plug-in left them.
struct CallResult {
    Records before;
    Records after;
    int32_t returned = 0;
};

// A call running on a thread of its own.
class BlockingCall final {
  public:
    BlockingCall(EntryFunction function, const Records& records);
    ~BlockingCall();  // joins
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;

    // True when the call returned within the timeout.
    bool waitDone(std::chrono::milliseconds timeout) EXCLUDES(mutex_);
    bool done() const EXCLUDES(mutex_);
    std::chrono::steady_clock::time_point started() const { return started_; }
    // When the call returned; valid once done.
    std::chrono::steady_clock::time_point finished() const EXCLUDES(mutex_);
    // Waits for the call to return and gives its records.
    const CallResult& join();

  private:
    mutable Mutex mutex_;
    CondVar doneChanged_;
    bool done_ GUARDED_BY(mutex_) = false;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point finished_ GUARDED_BY(mutex_);
    // Written by the thread, read after join; `returned` also under the lock.
    CallResult result_;
    std::thread thread_;
};

class PluginHost final {
  public:
    // Loads the library (throws std::runtime_error when it cannot). The recorder answers
    // the plug-in's requests and must outlive the host.
    PluginHost(const std::string& path, HostServiceRecorder& recorder);
    // Ends the plug-in as a well-behaved host would: Close if not yet, wait for the
    // blocking calls, Unload if loaded, then dlclose.
    ~PluginHost();
    PluginHost(const PluginHost&) = delete;
    PluginHost& operator=(const PluginHost&) = delete;

    // Any entry point with the given records; synchronous.
    CallResult call(Entry entry, const Records& records);

    CallResult load(const Records& records = Records());  // fills in the callback
    CallResult open() { return call(Entry::Open, Records()); }
    CallResult seek() { return call(Entry::Seek, Records()); }
    CallResult close();
    CallResult unload();

    // Write with data (pointer and length), module and service words and the refuse byte.
    CallResult write(const std::string& data, uint32_t service = kServiceEvent,
                     uint32_t module = kModuleId, uint8_t refuse = 0);
    CallResult writeWatchdogAnswer() { return write(std::string(), kServiceHeartbeat); }
    // IOCTL with a control code and data (none when empty).
    CallResult ioctl(uint32_t code, const std::string& data = std::string());

    // IOCTL code 1 and Read, each on a thread of its own.
    BlockingCall& startEventLoop();
    BlockingCall& startRead();
    BlockingCall* eventLoopCall() { return eventLoop_.get(); }
    BlockingCall* readCall() { return read_.get(); }
    // Waits for both blocking calls to return and forgets them.
    void joinBlockingCalls();

    // Unload (if loaded), then dlclose; closes first when Close has not been called.
    void shutDown();
    bool loaded() const { return loaded_; }
    bool closed() const { return closed_; }
    const std::string& path() const { return library_.path(); }
    HostServiceRecorder& recorder() { return recorder_; }

  private:
    HostServiceRecorder& recorder_;
    PluginLibrary library_;
    std::unique_ptr<BlockingCall> eventLoop_;
    std::unique_ptr<BlockingCall> read_;
    bool loaded_ = false;  // Load called and Unload not yet
    bool closed_ = false;
};

}  // namespace korvel::host
