/*
 * Calls the plug-in library's entry points with input and output records and tracks how far its
 * life has gone. Ordinary calls go through PluginHost::call, which returns the records from before
 * and after; IOCTL code 1 and Read instead run on the threads of two BlockingCall objects. Close
 * has to come before these are joined, since joining waits until the plug-in returns from them.
 * shutDown, also run by the destructor, makes up for whichever of Close and Unload is still due.
 */
#include "plugin_host.h"

namespace korvel::host {

BlockingCall::BlockingCall(EntryFunction function, const Records& records)
    : started_(std::chrono::steady_clock::now()) {
    result_.before = records;
    result_.after = records;
    // The thread works on result_.after in place, so this object must outlive it; the destructor
    // joins for that reason.
    thread_ = std::thread([this, function] {
        const int32_t returned = function(result_.after.input.data(), result_.after.output.data());
        {
            MutexLock lock(mutex_);
            result_.returned = returned;
            finished_ = std::chrono::steady_clock::now();
            done_ = true;
        }
        doneChanged_.notifyAll();
    });
}

BlockingCall::~BlockingCall() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool BlockingCall::waitDone(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    // Ends when done_ is set or the deadline passes; a spurious wake-up goes round again with the
    // same deadline.
    while (!done_ && doneChanged_.waitUntil(lock, deadline)) {
    }
    return done_;
}

bool BlockingCall::done() const {
    MutexLock lock(mutex_);
    return done_;
}

std::chrono::steady_clock::time_point BlockingCall::finished() const {
    MutexLock lock(mutex_);
    return finished_;
}

// The plug-in may write to result_.after until its call returns, so the records are handed out
// after the join.
const CallResult& BlockingCall::join() {
    if (thread_.joinable()) {
        thread_.join();
    }
    return result_;
}

PluginHost::PluginHost(const std::string& path, HostServiceRecorder& recorder)
    : recorder_(recorder), library_(path) {}

PluginHost::~PluginHost() {
    shutDown();
}

CallResult PluginHost::call(Entry entry, const Records& records) {
    CallResult result;
    result.before = records;
    result.after = records;
    result.returned = library_.entry(entry)(result.after.input.data(), result.after.output.data());
    // The flags follow from the call having returned, not from the value it returned.
    if (entry == Entry::Load) {
        loaded_ = true;
        closed_ = false;
    } else if (entry == Entry::Close) {
        closed_ = true;
    } else if (entry == Entry::Unload) {
        loaded_ = false;
    }
    return result;
}

CallResult PluginHost::load(const Records& records) {
    Records filled = records;
    filled.input.setPointer(field::kLoadCallback,
                            reinterpret_cast<const void*>(HostServiceRecorder::callback()));
    return call(Entry::Load, filled);
}

CallResult PluginHost::close() {
    return call(Entry::Close, Records());
}

CallResult PluginHost::unload() {
    // Blocks until both calls return, so close has to come first.
    joinBlockingCalls();
    return call(Entry::Unload, Records());
}

CallResult PluginHost::write(const std::string& data, uint32_t service, uint32_t module,
                             uint8_t refuse) {
    Records records;
    records.input.setByte(field::kWriteRefuse, refuse);
    records.input.setWord(field::kWriteLength, static_cast<uint32_t>(data.size()));
    // The record holds a pointer to the caller's text, not a copy; empty text goes as a null
    // pointer with length 0.
    records.input.setPointer(field::kWriteData, data.empty() ? nullptr : data.data());
    records.input.setWord(field::kWriteModule, module);
    records.input.setWord(field::kWriteService, service);
    return call(Entry::Write, records);
}

CallResult PluginHost::ioctl(uint32_t code, const std::string& data) {
    Records records;
    records.input.setWord(field::kIoctlCode, code);
    records.input.setWord(field::kIoctlLength, static_cast<uint32_t>(data.size()));
    records.input.setPointer(field::kIoctlData, data.empty() ? nullptr : data.data());
    return call(Entry::Ioctl, records);
}

BlockingCall& PluginHost::startEventLoop() {
    Records records;
    records.input.setWord(field::kIoctlCode, 1);
    records.input.setWord(field::kIoctlLength, 0);
    records.input.setWord(field::kIoctlData, 0);
    eventLoop_ = std::make_unique<BlockingCall>(library_.entry(Entry::Ioctl), records);
    return *eventLoop_;
}

BlockingCall& PluginHost::startRead() {
    read_ = std::make_unique<BlockingCall>(library_.entry(Entry::Read), Records());
    return *read_;
}

void PluginHost::joinBlockingCalls() {
    // Destroying a BlockingCall joins its thread; on an empty pointer reset does nothing.
    eventLoop_.reset();
    read_.reset();
}

void PluginHost::shutDown() {
    if (loaded_) {
        if (!closed_) {
            close();
        }
        unload();
    }
    joinBlockingCalls();
    library_.unload();
}

}  // namespace korvel::host
