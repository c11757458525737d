// Saving and loading an XML document so that an interrupted save (the process killed, or
// the machine losing power) never leaves the file without a complete version.
//
// Files beside the document path P: "P.pending" holds the new text while it is written,
// "P.bak" the previous version while the two are exchanged. After a completed save only
// P exists.
#pragma once

#include <tinyxml.h>

#include <string>

namespace korvel {

// Prints doc (four-space indent, "\n" line ends, no byte-order mark) to P.pending, syncs
// it to stable storage, then moves P to P.bak, P.pending to P, syncs the directory and
// deletes P.bak. True when P holds the new text; the document's error state is then left
// as it was.
//
// On failure returns false, P keeps its previous content, no pending file is left, and
// doc reports TiXmlBase::TIXML_ERROR_OPENING_FILE. TinyXML keeps only its own standard
// text as the error description, so the cause is handed out through errorText when
// given: "create error <errno> (<words>)", "write error <errno> (<words>)",
// "close error <errno> (<words>)", "only wrote <W> of <N> bytes" or "xml file swap
// failed" (see writeFileDurably).
//
// Saves of one path must not overlap.
bool saveFileSafely(TiXmlDocument& doc, const std::string& path, std::string* errorText = nullptr);

// Why loadFileWithBackup found nothing to load: the document file's failure when that
// file exists, else the backup's.
struct LoadFailure {
    std::string path;  // the file that failed; empty when neither exists
    // TinyXML's description with its line, or the refusal of the parse; for a file not
    // read, "Failed to open file (<the system's words>)", or why it was not read:
    // "<path> is a FIFO, not a file", "<path> has <N> bytes, more than the <bound> read".
    std::string error;
    std::string text;         // the file's bytes as read; empty when it was not read
    bool unreadable = false;  // it exists but was not read: no file, too large, or failed
};

// Loads doc from P, or when P is missing or does not load, from P.bak, which is then
// moved to P. A leftover P.bak beside a good P is deleted. Both are read without
// blocking and only when they are regular files of at most kMaxReadFileBytes, and go
// through parseXmlChecked, so a file nested too deep does not load. True when either load
// succeeded. Otherwise false, with doc empty and holding the error of the load of P.bak,
// and the cause in failure when given.
bool loadFileWithBackup(TiXmlDocument& doc, const std::string& path,
                        LoadFailure* failure = nullptr);

}  // namespace korvel
