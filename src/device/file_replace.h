// Replacing a small file's contents so that a crash at any moment leaves either the old
// or the new contents, never a cut-off file.
#pragma once

#include <string>

namespace korvel {

// Writes text to a fresh temporary file next to path, flushes and syncs it, renames it
// over path and syncs the directory. Keeps the old file's permission bits. False on any
// failure; the old file is then untouched and no temporary file remains.
bool replaceFileContents(const std::string& path, const std::string& text);

}  // namespace korvel
