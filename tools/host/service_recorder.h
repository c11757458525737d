// The host's end of the host service callback: takes every request of the plug-in,
// records it in order with a monotonic timestamp, and fills the reply as configured.
// One recorder is installed per process at a time (the callback carries no context).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace korvel::host {

// The request of the 32-bit host. A native build (race checking only) has the data
// pointer at 16, 8 bytes wide, and every field after it 8 bytes further on.
constexpr size_t kRequestGrowth = sizeof(void*) == 4 ? 0 : 8;
constexpr size_t kRequestSize = 184 + kRequestGrowth;
constexpr size_t kRequestData = sizeof(void*) == 4 ? 12 : 16;
constexpr size_t kRequestService = 24 + kRequestGrowth;
constexpr size_t kRequestCode = 28 + kRequestGrowth;
constexpr size_t kRequestLevel = 40 + kRequestGrowth;
constexpr size_t kReplySize = 12;

// One request as the host received it.
struct HostRequestRecord {
    uint64_t sequence = 0;  // 0, 1, 2, ... in arrival order
    std::chrono::steady_clock::time_point time;
    std::array<unsigned char, kRequestSize> raw{};  // the request's bytes
    std::array<unsigned char, kReplySize> reply{};  // the reply's bytes as handed in
    uint32_t service = 0;
    uint32_t code = 0;
    int32_t level = 0;
    uint32_t dataLength = 0;
    bool hasData = false;  // data pointer not null
    std::string data;      // the dataLength bytes at the data pointer

    // data up to its first zero byte.
    std::string text() const;
    uint32_t wordAt(size_t offset) const;
    bool isLogText() const;
    bool isLogQuery() const;
    bool isDocument() const;
    bool isHeartbeat() const;
};

extern "C" {
typedef int32_t (*HostServiceFunction)(void* request, void* reply);
}

class HostServiceRecorder final {
  public:
    using Records = std::vector<HostRequestRecord>;
    using Listener = std::function<void(const HostRequestRecord&)>;

    // Installs itself as the process's recorder; throws if another one is installed.
    HostServiceRecorder();
    // Uninstalls, after any callback in progress has returned.
    ~HostServiceRecorder();
    HostServiceRecorder(const HostServiceRecorder&) = delete;
    HostServiceRecorder& operator=(const HostServiceRecorder&) = delete;

    // The function to hand to the plug-in's Load.
    static HostServiceFunction callback();

    // The threshold answered to log level queries; -1 (the default) takes every level.
    void setLogThreshold(int32_t threshold);
    // The reply's result for requests of a service (log queries excepted); default 0.
    void setReplyResult(uint32_t service, int32_t result);
    // What the callback returns for requests of a service; default 0.
    void setCallbackResult(uint32_t service, int32_t result);
    // Makes the callback throw std::runtime_error for requests of a service.
    void setThrowing(uint32_t service, bool throwing);
    // Keeps at most this many records, dropping the oldest (0: keep all, the default).
    void setRetention(size_t count);
    // Called for every request after it is recorded, on the plug-in's thread.
    void setListener(Listener listener);

    Records requests() const EXCLUDES(mutex_);
    // Log texts only (not the level queries), and documents only.
    Records logLines() const;
    Records documents() const;
    Records heartbeats() const;
    void clear();

    // Waits until the predicate holds over the records, at most `timeout`; its result.
    bool waitFor(const std::function<bool(const Records&)>& predicate,
                 std::chrono::milliseconds timeout) const;
    // Waits for the first record from sequence `from` on that satisfies `match`.
    bool waitForRecord(uint64_t from, const std::function<bool(const HostRequestRecord&)>& match,
                       std::chrono::milliseconds timeout, HostRequestRecord* found) const;
    // Sequence number the next request will get.
    uint64_t nextSequence() const;
    // Ends the waits in progress and every later one at once, unsatisfied (a shutdown).
    void cancelWaits();

  private:
    int32_t serve(void* request, void* reply) EXCLUDES(mutex_);
    static int32_t dispatch(void* request, void* reply);
    Records select(const std::function<bool(const HostRequestRecord&)>& keep) const
        EXCLUDES(mutex_);

    mutable Mutex mutex_;
    mutable CondVar arrived_;
    std::deque<HostRequestRecord> records_ GUARDED_BY(mutex_);
    uint64_t nextSequence_ GUARDED_BY(mutex_) = 0;
    size_t retention_ GUARDED_BY(mutex_) = 0;
    int32_t threshold_ GUARDED_BY(mutex_) = -1;
    std::map<uint32_t, int32_t> replyResults_ GUARDED_BY(mutex_);
    std::map<uint32_t, int32_t> callbackResults_ GUARDED_BY(mutex_);
    std::map<uint32_t, bool> throwing_ GUARDED_BY(mutex_);
    Listener listener_ GUARDED_BY(mutex_);
    bool waitsCancelled_ GUARDED_BY(mutex_) = false;
};

}  // namespace korvel::host
