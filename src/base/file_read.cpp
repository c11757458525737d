#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"

namespace korvel {
namespace {

std::string tooLarge(const std::string& path, std::uint64_t size) {
    return path + " has " + std::to_string(size) + " bytes, more than the " +
           std::to_string(kMaxReadFileBytes) + " read";
}

bool failed(ReadFailure& failure, int error) {
    failure.missing = error == ENOENT;
    failure.error = error;
    failure.reason = errnoMeaning(error);
    errno = error;
    return false;
}

bool refused(ReadFailure& failure, std::string reason) {
    failure.refused = true;
    failure.reason = std::move(reason);
    return false;
}

}  // namespace

std::string fileKindText(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        default:
            return "not a regular file";
    }
}

bool readWholeFile(const FileOps& ops, const std::string& path, std::string& bytes,
                   ReadFailure& failure) {
    bytes.clear();
    failure = ReadFailure{};
    // Non-blocking, so a FIFO opens at once; the kind is then read off the open file,
    // which is what the reads would reach.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return failed(failure, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(failure, error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused(failure, path + " is " + fileKindText(st.st_mode) + ", not a file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxReadFileBytes) {
        ::close(fd);
        return refused(failure, tooLarge(path, static_cast<std::uint64_t>(st.st_size)));
    }
    // A regular file never blocks, but the reads should not meet EAGAIN on a file
    // system that thinks otherwise.
    const int flags = ::fcntl(fd, F_GETFL);
    std::FILE* file =
        flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? ::fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        const int error = errno;
        ::close(fd);
        return failed(failure, error);
    }
    char buffer[8192];
    std::size_t got;
    do {
        got = ops.read(buffer, sizeof buffer, file);
        bytes.append(buffer, got);
    } while (got == sizeof buffer && bytes.size() <= kMaxReadFileBytes);
    // A short read that is not the end of the file failed, whether or not the stream says so.
    const bool readFailed = std::ferror(file) != 0 || std::feof(file) == 0;
    const int error = errno;
    std::fclose(file);
    if (bytes.size() > kMaxReadFileBytes) {  // it grew since the fstat
        const std::uint64_t size = bytes.size();
        bytes.clear();
        return refused(failure, tooLarge(path, size));
    }
    if (readFailed) {
        bytes.clear();
        return failed(failure, error != 0 ? error : EIO);
    }
    return true;
}

}  // namespace korvel
