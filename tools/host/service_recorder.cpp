/*
 * Receives the plug-in's service requests through a plain C function and passes them to the one
 * installed recorder. Each request is decoded into a copy, numbered and stored under the
 * recorder's mutex, then shown to waiting threads and the listener before the reply is filled in.
 * Tests set the answers beforehand and afterwards read copies of the records or wait for one to
 * arrive. Two locks are involved: installMutex keeps the recorder alive during a callback, and
 * mutex_ guards its records and settings.
 */
#include "service_recorder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "records.h"
#include "shared_mutex.h"

namespace korvel::host {
namespace {

// The installed recorder. Callbacks hold the lock shared while they run, so uninstalling
// waits for them.
SharedMutex installMutex;
HostServiceRecorder* installed GUARDED_BY(installMutex) = nullptr;

// A plug-in that sends a wild length must not take the host down with it.
constexpr uint32_t kMaxDataCopied = 1 << 20;

// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run into
// the sign bit.
uint32_t littleEndianWord(const unsigned char* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
}

// Copies fixed sizes, so the request must have kRequestSize readable bytes and the reply
// kReplySize. The fields are then taken from the copy in raw.
HostRequestRecord decode(const void* request, const void* reply) {
    HostRequestRecord record;
    std::memcpy(record.raw.data(), request, kRequestSize);
    std::memcpy(record.reply.data(), reply, kReplySize);
    record.dataLength = record.wordAt(8);
    record.service = record.wordAt(kRequestService);
    record.code = record.wordAt(kRequestCode);
    record.level = static_cast<int32_t>(record.wordAt(kRequestLevel));
    uintptr_t address = 0;
    for (size_t i = 0; i < sizeof(void*); ++i) {
        address |= uintptr_t{record.raw[kRequestData + i]} << (8 * i);
    }
    const auto* data = reinterpret_cast<const char*>(address);
    record.hasData = data != nullptr;
    if (data != nullptr) {
        // dataLength keeps the length the plug-in claimed, while data stops at the cap: a claim of
        // 2000000 leaves 1048576 bytes in data. The pointer must be readable for the length
        // copied.
        record.data.assign(data, std::min(record.dataLength, kMaxDataCopied));
    }
    return record;
}

}  // namespace

std::string HostRequestRecord::text() const {
    // Without a zero byte find gives npos, and substr then returns the whole of data.
    return data.substr(0, data.find('\0'));
}

uint32_t HostRequestRecord::wordAt(size_t offset) const {
    return littleEndianWord(raw.data() + offset);
}

bool HostRequestRecord::isLogText() const {
    return service == kServiceLog && code == kCodeLogText;
}
bool HostRequestRecord::isLogQuery() const {
    return service == kServiceLog && code == kCodeLogLevelQuery;
}
bool HostRequestRecord::isDocument() const {
    // The code alone decides here, whatever the service, unlike the other three tests.
    return code == kCodeDocument;
}
bool HostRequestRecord::isHeartbeat() const {
    return service == kServiceHeartbeat && code == kCodeHeartbeat;
}

HostServiceRecorder::HostServiceRecorder() {
    // The check and the assignment share one exclusive lock, so two recorders cannot both install
    // themselves. When this throws, the destructor does not run and the earlier recorder stays
    // installed.
    ExclusiveLock lock(installMutex);
    if (installed != nullptr) {
        throw std::logic_error("a host service recorder is already installed");
    }
    installed = this;
}

HostServiceRecorder::~HostServiceRecorder() {
    // Blocks until the callbacks holding the shared lock have returned. A listener runs inside
    // such a callback, so destroying the recorder from one would wait for itself.
    ExclusiveLock lock(installMutex);
    installed = nullptr;
}

HostServiceFunction HostServiceRecorder::callback() {
    return &HostServiceRecorder::dispatch;
}

int32_t HostServiceRecorder::dispatch(void* request, void* reply) {
    // Held until serve returns, so the recorder cannot go away under a running callback; being
    // shared, it lets several plug-in threads call in at the same time.
    SharedLock lock(installMutex);
    if (installed == nullptr || request == nullptr || reply == nullptr) {
        return 0;
    }
    return installed->serve(request, reply);
}

int32_t HostServiceRecorder::serve(void* request, void* reply) {
    HostRequestRecord record = decode(request, reply);
    // Taken before the lock, so with two threads calling at once the times may run against the
    // sequence numbers.
    record.time = std::chrono::steady_clock::now();
    int32_t replyResult = 0;
    int32_t callbackResult = 0;
    bool throwing = false;
    Listener listener;
    {
        MutexLock lock(mutex_);
        // Numbered and appended under the same lock, which keeps records_ in rising sequence
        // order.
        record.sequence = nextSequence_++;
        // A log query is answered with the threshold even if a reply result is set for its
        // service; the callback result below still applies to it.
        if (record.isLogQuery()) {
            replyResult = threshold_;
        } else if (auto it = replyResults_.find(record.service); it != replyResults_.end()) {
            replyResult = it->second;
        }
        if (auto it = callbackResults_.find(record.service); it != callbackResults_.end()) {
            callbackResult = it->second;
        }
        throwing = throwing_[record.service];
        records_.push_back(record);
        if (retention_ != 0 && records_.size() > retention_) {
            records_.pop_front();
        }
        // Copied so that it can run without mutex_: a listener may then call requests() or
        // setListener() without blocking itself.
        listener = listener_;
    }
    // Wakes all waiters, since each may be looking for a different record. They can go on before
    // the listener has finished.
    arrived_.notifyAll();
    if (listener) {
        listener(record);
    }
    // The request is already recorded and announced at this point, but the reply is left as it was
    // handed in.
    if (throwing) {
        throw std::runtime_error("host service " + std::to_string(record.service) + " failed");
    }
    // The result fills bytes 8 to 11, the last word of the 12-byte reply; -1 becomes FF FF FF FF.
    unsigned char* replyBytes = static_cast<unsigned char*>(reply);
    for (size_t i = 0; i < 4; ++i) {
        replyBytes[8 + i] =
            static_cast<unsigned char>(static_cast<uint32_t>(replyResult) >> (8 * i));
    }
    return callbackResult;
}

void HostServiceRecorder::setLogThreshold(int32_t threshold) {
    MutexLock lock(mutex_);
    threshold_ = threshold;
}

void HostServiceRecorder::setReplyResult(uint32_t service, int32_t result) {
    MutexLock lock(mutex_);
    replyResults_[service] = result;
}

void HostServiceRecorder::setCallbackResult(uint32_t service, int32_t result) {
    MutexLock lock(mutex_);
    callbackResults_[service] = result;
}

void HostServiceRecorder::setThrowing(uint32_t service, bool throwing) {
    MutexLock lock(mutex_);
    throwing_[service] = throwing;
}

void HostServiceRecorder::setRetention(size_t count) {
    MutexLock lock(mutex_);
    retention_ = count;
    // A lower limit takes effect at once: with 10 records and a count of 3, the oldest 7 go.
    while (retention_ != 0 && records_.size() > retention_) {
        records_.pop_front();
    }
}

void HostServiceRecorder::setListener(Listener listener) {
    MutexLock lock(mutex_);
    listener_ = std::move(listener);
}

// The filter runs with mutex_ held, so it must not call back into the recorder. The result is a
// copy that later requests do not change.
HostServiceRecorder::Records HostServiceRecorder::select(
    const std::function<bool(const HostRequestRecord&)>& keep) const {
    MutexLock lock(mutex_);
    Records selected;
    for (const HostRequestRecord& record : records_) {
        if (keep(record)) {
            selected.push_back(record);
        }
    }
    return selected;
}

HostServiceRecorder::Records HostServiceRecorder::requests() const {
    return select([](const HostRequestRecord&) { return true; });
}

HostServiceRecorder::Records HostServiceRecorder::logLines() const {
    return select([](const HostRequestRecord& r) { return r.isLogText(); });
}

HostServiceRecorder::Records HostServiceRecorder::documents() const {
    return select([](const HostRequestRecord& r) { return r.isDocument(); });
}

HostServiceRecorder::Records HostServiceRecorder::heartbeats() const {
    return select([](const HostRequestRecord& r) { return r.isHeartbeat(); });
}

void HostServiceRecorder::clear() {
    // The numbering goes on, so a sequence number noted before the clear still works as a starting
    // point.
    MutexLock lock(mutex_);
    records_.clear();
}

// Both waits look once more after the deadline or a cancellation, then give up.
bool HostServiceRecorder::waitFor(const std::function<bool(const Records&)>& predicate,
                                  std::chrono::milliseconds timeout) const {
    // Fixed once, so requests that wake the wait without satisfying it do not extend the timeout.
    // The predicate runs under mutex_ on a fresh copy of the records at each look.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    for (bool waitMore = true;;) {
        if (predicate(Records(records_.begin(), records_.end()))) {
            return true;
        }
        if (!waitMore) {
            return false;
        }
        waitMore = !waitsCancelled_ && arrived_.waitUntil(lock, deadline);
    }
}

// Take `from` from nextSequence() before provoking the plug-in; older matches are then skipped,
// and a request arriving before the wait begins is still found. Records already dropped by
// retention or clear() cannot match.
bool HostServiceRecorder::waitForRecord(uint64_t from,
                                        const std::function<bool(const HostRequestRecord&)>& match,
                                        std::chrono::milliseconds timeout,
                                        HostRequestRecord* found) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    for (bool waitMore = true;;) {
        for (const HostRequestRecord& record : records_) {
            if (record.sequence >= from && match(record)) {
                if (found != nullptr) {
                    *found = record;
                }
                return true;
            }
        }
        if (!waitMore) {
            return false;
        }
        waitMore = !waitsCancelled_ && arrived_.waitUntil(lock, deadline);
    }
}

void HostServiceRecorder::cancelWaits() {
    {
        MutexLock lock(mutex_);
        // Set under the mutex so that a waiter cannot miss it between testing the flag and going
        // to sleep.
        waitsCancelled_ = true;
    }
    arrived_.notifyAll();
}

uint64_t HostServiceRecorder::nextSequence() const {
    MutexLock lock(mutex_);
    return nextSequence_;
}

}  // namespace korvel::host
