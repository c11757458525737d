// A recording file-operation table for the crash-safe writes (base/file_ops.h): every
// call is recorded, and any of them can be made to fail or to run code after it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file_ops.h"

namespace korvel::test {

enum class Op { Open, Write, Flush, Sync, Close, Unlink, Rename, SyncDirectory, CopyMode };

struct Call {
    Op op;
    std::string path;  // the file (the open one for stream calls) or directory
    std::string to;    // rename target
    std::string data;  // bytes handed to write
    bool ok = true;    // outcome of the call as the caller saw it
};

// Every call through the table is recorded here. `inject` runs first and returns an
// errno to fail the call with (0 runs it); `after` runs after the real call.
struct Probe {
    std::vector<Call> calls;
    std::function<int(const Call&, std::size_t)> inject;
    std::function<void(const Call&, std::size_t)> after;
    std::size_t writeLimit = SIZE_MAX;  // a write hands on at most this many bytes
    bool streamFailed = false;
    std::string openPath;
};

inline Probe* activeProbe = nullptr;

namespace probe_detail {

inline const FileOps& real() {
    return realFileOps();
}

// Records call, returns the errno to fail it with.
inline int begin(Call call) {
    Probe& p = *activeProbe;
    p.calls.push_back(std::move(call));
    return p.inject ? p.inject(p.calls.back(), p.calls.size() - 1) : 0;
}

inline void end(bool ok) {
    Probe& p = *activeProbe;
    p.calls.back().ok = ok;
    const int saved = errno;
    if (p.after) {
        p.after(p.calls.back(), p.calls.size() - 1);
    }
    errno = saved;
}

template <typename T>
T fail(int error, T value) {
    end(false);
    errno = error;
    return value;
}

inline std::FILE* open(const char* path, const char* mode) {
    activeProbe->openPath = path;
    activeProbe->streamFailed = false;
    if (const int e = begin({Op::Open, path, "", "", true})) {
        return fail<std::FILE*>(e, nullptr);
    }
    std::FILE* file = real().open(path, mode);
    end(file != nullptr);
    return file;
}

inline std::size_t write(const void* data, std::size_t length, std::FILE* file) {
    Probe& p = *activeProbe;
    const std::size_t handed = std::min(length, p.writeLimit);
    if (const int e = begin({Op::Write, p.openPath, "", "", true})) {
        p.streamFailed = true;
        return fail<std::size_t>(e, 0);
    }
    const std::size_t written = real().write(data, handed, file);
    p.calls.back().data.assign(static_cast<const char*>(data), written);
    end(written == length);
    return written;
}

inline bool streamError(std::FILE* file) {
    return activeProbe->streamFailed || real().streamError(file);
}

inline int streamCall(Op op, std::FILE* file, int (*call)(std::FILE*)) {
    if (const int e = begin({op, activeProbe->openPath, "", "", true})) {
        if (op == Op::Close) {
            real().close(file);  // the stream is gone after a failed fclose too
        }
        return fail(e, -1);
    }
    const int result = call(file);
    end(result == 0);
    return result;
}

inline int flush(std::FILE* file) {
    return streamCall(Op::Flush, file, real().flush);
}
inline int sync(std::FILE* file) {
    return streamCall(Op::Sync, file, real().sync);
}
inline int close(std::FILE* file) {
    return streamCall(Op::Close, file, real().close);
}

inline int unlink(const char* path) {
    if (const int e = begin({Op::Unlink, path, "", "", true})) {
        return fail(e, -1);
    }
    const int result = real().unlink(path);
    end(result == 0);
    return result;
}

inline int rename(const char* from, const char* to) {
    if (const int e = begin({Op::Rename, from, to, "", true})) {
        return fail(e, -1);
    }
    const int result = real().rename(from, to);
    end(result == 0);
    return result;
}

inline int syncDirectory(const char* directory) {
    if (const int e = begin({Op::SyncDirectory, directory, "", "", true})) {
        return fail(e, -1);
    }
    const int result = real().syncDirectory(directory);
    end(result == 0);
    return result;
}

inline int copyMode(const char* from, const char* to) {
    if (const int e = begin({Op::CopyMode, to, from, "", true})) {
        return fail(e, -1);
    }
    const int result = real().copyMode(from, to);
    end(result == 0);
    return result;
}

// Reads are passed on unrecorded: the crash tests count the calls of saves and of the
// recovery of a backup, which reads do not change.
inline std::size_t read(void* data, std::size_t length, std::FILE* file) {
    return real().read(data, length, file);
}

inline const FileOps kProbeOps{open,   write,  streamError,   flush,    sync, close,
                               unlink, rename, syncDirectory, copyMode, read};

}  // namespace probe_detail

// Routes the library's file operations through probe while alive.
class ProbeScope {
  public:
    explicit ProbeScope(Probe& probe) {
        activeProbe = &probe;
        setFileOps(&probe_detail::kProbeOps);
    }
    ~ProbeScope() {
        setFileOps(nullptr);
        activeProbe = nullptr;
    }
    ProbeScope(const ProbeScope&) = delete;
    ProbeScope& operator=(const ProbeScope&) = delete;
};

// Fails the n-th call (counting from 0) with error.
inline std::function<int(const Call&, std::size_t)> failCall(std::size_t n, int error) {
    return [n, error](const Call&, std::size_t index) { return index == n ? error : 0; };
}

// Fails the first call of op on path with error.
inline std::function<int(const Call&, std::size_t)> failFirst(Op op, std::string path, int error) {
    auto done = std::make_shared<bool>(false);
    return [=](const Call& call, std::size_t) {
        if (*done || call.op != op || call.path != path) {
            return 0;
        }
        *done = true;
        return error;
    };
}

}  // namespace korvel::test
