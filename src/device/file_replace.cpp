#include "device/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace korvel {
namespace {

std::string parentDirectory(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// O_EXCL on a name unique to this process and call, so two writers never share one
// temporary file and a stale one from a crash is never reused.
int createTemporary(const std::string& path, std::string& tempPath) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        tempPath =
            path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
        const int fd = open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    return -1;
}

bool writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

// The new file keeps the mode of the one it replaces; a new file gets what the umask
// gives, as a plain create would.
bool copyMode(int fd, const std::string& path) {
    struct stat old;
    if (stat(path.c_str(), &old) != 0) {
        return errno == ENOENT;
    }
    return fchmod(fd, old.st_mode & 07777) == 0;
}

void syncDirectory(const std::string& dir) {
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Best effort: the new contents are already in place under the final name.
    (void)fsync(fd);
    close(fd);
}

}  // namespace

bool replaceFileContents(const std::string& path, const std::string& text) {
    std::string tempPath;
    const int fd = createTemporary(path, tempPath);
    if (fd < 0) {
        return false;
    }
    bool ok = writeAll(fd, text) && copyMode(fd, path) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && std::rename(tempPath.c_str(), path.c_str()) == 0) {
        syncDirectory(parentDirectory(path));
        return true;
    }
    unlink(tempPath.c_str());
    return false;
}

}  // namespace korvel
