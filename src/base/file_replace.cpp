#include "base/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/errno_text.h"
#include "base/file_read.h"

namespace korvel {
namespace {

std::string errnoText(const char* what, int error) {
    return what + errnoWords(error);
}

// The failed create's text, naming what stands at the name when it is no file: its
// errno alone would not tell.
std::string createErrorText(const std::string& path, int error) {
    std::string text = errnoText("create error ", error);
    struct stat st;
    if (error != EEXIST && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        text += ": " + path + " is " + fileKindText(st.st_mode) + ", not a file";
    }
    return text;
}

std::string temporaryName(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Exclusive create on a name unique to this process and call, so two writers never share
// one temporary file and a stale one from a crash is never reused.
std::string writeTemporary(const FileOps& ops, const std::string& path, const std::string& text,
                           std::string& tempPath) {
    std::string failure;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath = temporaryName(path);
        failure = writeFileDurably(ops, tempPath, text, "wbxe");
        if (failure != errnoText("create error ", EEXIST)) {
            break;
        }
    }
    return failure;
}

}  // namespace

std::string parentDirectory(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Only the first failure is kept, as it explains the ones after it.
std::string writeFileDurably(const FileOps& ops, const std::string& path, const std::string& text,
                             const char* mode) {
    std::FILE* file = ops.open(path.c_str(), mode);
    if (file == nullptr) {
        return createErrorText(path, errno);
    }
    std::string failure;
    const std::size_t written = ops.write(text.data(), text.size(), file);
    if (ops.streamError(file)) {
        failure = errnoText("write error ", errno);
    }
    // The file is renamed over another one next: its data must be on the disk before
    // that, or a power cut could leave an empty file where a good one stood.
    if (failure.empty() && ops.flush(file) != 0) {
        failure = errnoText("write error ", errno);
    }
    if (failure.empty() && ops.sync(file) != 0) {
        failure = errnoText("write error ", errno);
    }
    if (ops.close(file) != 0 && failure.empty()) {
        failure = errnoText("close error ", errno);
    }
    if (failure.empty() && written != text.size()) {
        failure = "only wrote " + std::to_string(written) + " of " + std::to_string(text.size()) +
                  " bytes";
    }
    return failure;
}

bool replaceFileContents(const std::string& path, const std::string& text, std::string* failure) {
    const FileOps& ops = fileOps();
    std::string tempPath;
    std::string cause = writeTemporary(ops, path, text, tempPath);
    if (cause.empty() && ops.copyMode(path.c_str(), tempPath.c_str()) != 0 && errno != ENOENT) {
        cause = errnoText("mode error ", errno);
    }
    if (cause.empty() && ops.rename(tempPath.c_str(), path.c_str()) != 0) {
        cause = errnoText("rename error ", errno);
    }
    if (cause.empty()) {
        // Best effort: the new contents are already in place under the final name.
        ops.syncDirectory(parentDirectory(path).c_str());
        return true;
    }
    if (cause.rfind("create error ", 0) != 0) {
        ops.unlink(tempPath.c_str());
    }
    if (failure != nullptr) {
        *failure = cause;
    }
    return false;
}

}  // namespace korvel
