/*
 * Wraps the libc calls in one constant table and keeps an atomic pointer to the table in use.
 * Callers fetch it through fileOps, so setFileOps affects later fetches, while a reference already
 * held stays with its old table.
 */
#include "base/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvel {
namespace {

std::FILE* realOpen(const char* path, const char* mode) {
    return std::fopen(path, mode);
}

std::size_t realWrite(const void* data, std::size_t length, std::FILE* file) {
    // With an item size of 1 the result counts bytes, so a short write shows exactly how many were
    // taken.
    return std::fwrite(data, 1, length, file);
}

bool realStreamError(std::FILE* file) {
    return std::ferror(file) != 0;
}

std::size_t realRead(void* data, std::size_t length, std::FILE* file) {
    return std::fread(data, 1, length, file);
}

int realFlush(std::FILE* file) {
    return std::fflush(file);
}

int realSync(std::FILE* file) {
    // fsync sees only what has left the stream's buffer, so a flush must come first.
    return fsync(fileno(file));
}

int realClose(std::FILE* file) {
    return std::fclose(file);
}

// unlink, not remove: remove would take away an empty directory standing in the way.
int realUnlink(const char* path) {
    return ::unlink(path);
}

int realRename(const char* from, const char* to) {
    return std::rename(from, to);
}

int realSyncDirectory(const char* directory) {
    const int fd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const int result = fsync(fd);
    // close may overwrite errno, so the fsync error is kept across it.
    const int syncErrno = errno;
    ::close(fd);
    errno = syncErrno;
    return result;
}

int realCopyMode(const char* from, const char* to) {
    struct stat old;
    if (::stat(from, &old) != 0) {
        return -1;
    }
    // The mask drops the file type bits: 0100644 becomes 0644.
    return ::chmod(to, old.st_mode & 07777);
}

// Entries are matched by position, and flush, sync and close share a signature, so a swap would
// still compile.
constexpr FileOps kRealOps{realOpen,          realWrite,    realStreamError, realFlush,
                           realSync,          realClose,    realUnlink,      realRename,
                           realSyncDirectory, realCopyMode, realRead};

std::atomic<const FileOps*> installed{&kRealOps};

}  // namespace

const FileOps& realFileOps() {
    return kRealOps;
}

const FileOps& fileOps() {
    return *installed.load(std::memory_order_acquire);
}

void setFileOps(const FileOps* ops) {
    installed.store(ops != nullptr ? ops : &kRealOps, std::memory_order_release);
}

}  // namespace korvel
