// The file operations of the crash-safe writes (the XML save, the INI file replace) and
// of the XML load, gathered behind one table so tests can make any of them fail or stop
// the process at any of them.
#pragma once

#include <cstddef>
#include <cstdio>

namespace korvel {

// Each entry behaves like the libc call it is named after and reports errno the same way.
struct FileOps {
    // The real one never blocks and opens regular files only (else ENXIO).
    std::FILE* (*open)(const char* path, const char* mode);
    std::size_t (*write)(const void* data, std::size_t length, std::FILE* file);
    bool (*streamError)(std::FILE* file);  // the stream's error indicator
    int (*flush)(std::FILE* file);
    int (*sync)(std::FILE* file);  // the stream's data to stable storage
    int (*close)(std::FILE* file);
    int (*unlink)(const char* path);
    int (*rename)(const char* from, const char* to);
    int (*syncDirectory)(const char* directory);  // the directory's entries
    // Gives `to` the permission bits (0777) of `from` when that is a regular file, not a
    // link; nothing for anything else; -1 with ENOENT when `from` is missing.
    int (*copyMode)(const char* from, const char* to);
    // Reads of the documents loaded; a short count with neither the end of the file nor
    // the stream's error indicator reached is a failure too, reported in errno.
    std::size_t (*read)(void* data, std::size_t length, std::FILE* file);
};

// The operations on the real file system.
const FileOps& realFileOps();

// The table in use; the real one unless a test installed another.
const FileOps& fileOps();

// Installs ops (kept by pointer, must outlive its use); null restores the real table.
// Not for use while a save or load runs on another thread.
void setFileOps(const FileOps* ops);

}  // namespace korvel
