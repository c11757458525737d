#include "base/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvel {
namespace {

int openFlags(const char* mode) {
    int flags = 0;
    switch (mode[0]) {
        case 'r':
            flags = O_RDONLY;
            break;
        case 'w':
            flags = O_WRONLY | O_CREAT | O_TRUNC;
            break;
        default:  // 'a'
            flags = O_WRONLY | O_CREAT | O_APPEND;
            break;
    }
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        if (*c == '+') {
            flags = (flags & ~O_ACCMODE) | O_RDWR;
        } else if (*c == 'x') {
            flags |= O_EXCL;
        } else if (*c == 'e') {
            flags |= O_CLOEXEC;
        }
    }
    return flags;
}

// fopen, but non-blocking, so that a FIFO or a device node at the name cannot hold the
// call, and for regular files only (a link to one is fine): anything else fails with
// ENXIO, as a FIFO without a reader does.
std::FILE* realOpen(const char* path, const char* mode) {
    const int fd = ::open(path, openFlags(mode) | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    int error = ENXIO;
    if (::fstat(fd, &st) != 0) {
        error = errno;
    } else if (S_ISREG(st.st_mode)) {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
            if (std::FILE* file = ::fdopen(fd, mode)) {
                return file;
            }
        }
        error = errno;
    }
    ::close(fd);
    errno = error;
    return nullptr;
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

// Only the permission bits of a regular file: a link at the name may point anywhere,
// and set-user-ID, set-group-ID or sticky bits have no place on a file written here.
int realCopyMode(const char* from, const char* to) {
    struct stat old;
    if (::lstat(from, &old) != 0) {
        return -1;
    }
    return S_ISREG(old.st_mode) ? ::chmod(to, old.st_mode & 0777) : 0;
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
