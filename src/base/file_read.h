// Reading the files the plug-in and its tools take from the disk (korvel.xml and its
// backup, usbdio.ini) so that whatever stands at the name cannot hold the caller: open()
// of a FIFO waits for a writer, and a device node may block any read. Only a regular
// file (or a link to one) is read, and only up to a size far beyond any real file, so a
// stray giant cannot fill the 32-bit host's memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/file_ops.h"

namespace korvel {

constexpr std::uint64_t kMaxReadFileBytes = 16u * 1024 * 1024;

// What stands at a name when it is not a regular file, as a log line names it ("a FIFO",
// "a directory", ...); empty for a regular file.
std::string fileKindText(mode_t mode);

// Why a file was not read.
struct ReadFailure {
    bool missing = false;  // nothing at the path (ENOENT)
    bool refused = false;  // not a regular file, or larger than kMaxReadFileBytes
    int error = 0;         // errno of a failed open or read; 0 when refused
    // For a log line: the system's words for error, or for a refusal the path and why,
    // "korvel.xml is a FIFO, not a file" or "korvel.xml has 52428800 bytes, more than
    // the 16777216 read".
    std::string reason;
};

// The whole file at path into bytes, read through ops.read. False when it cannot be
// opened or read, is no regular file, or is too large; failure then says why.
bool readWholeFile(const FileOps& ops, const std::string& path, std::string& bytes,
                   ReadFailure& failure);

}  // namespace korvel
