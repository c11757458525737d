// Writing a file so that a crash or a power cut at any moment leaves either its old or
// its new contents: the text goes to a side file, is synced, and only then renamed over
// the old file. Every call goes through the replaceable file operations (file_ops.h).
#pragma once

#include <string>

#include "base/file_ops.h"

namespace korvel {

// The directory part of path ("." for a bare name, "/" for a file in the root).
std::string parentDirectory(const std::string& path);

// Creates path with the fopen mode, writes text in one call, flushes, syncs and closes.
// Empty when the file is complete on stable storage; else the first failure, errno in
// decimal with the system's words: "create error <errno> (<words>)" (followed by
// ": <path> is a FIFO, not a file" when something other than a file stands there),
// "write error <errno> (<words>)", "close error <errno> (<words>)", or
// "only wrote <W> of <N> bytes". The caller removes the file after a failure.
std::string writeFileDurably(const FileOps& ops, const std::string& path, const std::string& text,
                             const char* mode);

// Writes text to a fresh temporary file next to path, renames it over path and syncs the
// directory. Keeps the old file's permission bits (the 0777 ones, and only when it is a
// regular file: not what a link at its name points to). False on any failure, with the cause
// in failure when given; the old file is then untouched and no temporary file remains.
bool replaceFileContents(const std::string& path, const std::string& text,
                         std::string* failure = nullptr);

}  // namespace korvel
