#include "xmlsave/safe_save.h"

#include <cerrno>
#include <cstdio>

#include "base/file_ops.h"
#include "base/file_read.h"
#include "base/file_replace.h"
#include "xmlsave/checked_parse.h"

namespace korvel {
namespace {

std::string printed(const TiXmlDocument& doc) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    doc.Accept(&printer);
    return printer.Str();
}

bool failedUnlessMissing(int result) {
    return result != 0 && errno != ENOENT;
}

// Puts the pending file in the document's place, keeping the old document as the backup
// until the new one is there. False leaves the old document at path and no pending file.
bool exchange(const FileOps& ops, const std::string& path, const std::string& pending,
              const std::string& backup) {
    if (failedUnlessMissing(ops.unlink(backup.c_str())) ||
        failedUnlessMissing(ops.rename(path.c_str(), backup.c_str()))) {
        ops.unlink(pending.c_str());
        return false;
    }
    if (ops.rename(pending.c_str(), path.c_str()) != 0) {
        ops.unlink(pending.c_str());
        ops.rename(backup.c_str(), path.c_str());
        return false;
    }
    // The renames must reach the disk before the backup goes. A failed sync does not undo
    // the save: the document already holds the new text.
    ops.syncDirectory(parentDirectory(path).c_str());
    ops.unlink(backup.c_str());
    return true;
}

void recordFailure(TiXmlDocument& doc, const std::string& text, std::string* errorText) {
    // TinyXML keeps the first error it is given, so a stale one must go first.
    doc.ClearError();
    doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    if (errorText != nullptr) {
        *errorText = text;
    }
}

enum class Read { loaded, missing, failed };

// CR LF and a lone CR become LF, as TiXmlDocument::LoadFile reads a file.
std::string withUnixLineEnds(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r') {
            text += '\n';
            i += i + 1 < bytes.size() && bytes[i + 1] == '\n' ? 1 : 0;
        } else {
            text += bytes[i];
        }
    }
    return text;
}

// Loads doc from path as TiXmlDocument::LoadFile does, through the nesting check. A
// failure on a file that exists is described in failure.
Read loadFrom(const FileOps& ops, TiXmlDocument& doc, const std::string& path,
              LoadFailure& failure) {
    doc.Clear();
    doc.ClearError();
    doc.SetValue(path);
    std::string bytes;
    ReadFailure read;
    if (!readWholeFile(ops, path, bytes, read)) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        if (read.missing) {
            return Read::missing;
        }
        failure = {path, read.refused ? read.reason : doc.ErrorDesc() + (" (" + read.reason + ")"),
                   "", true};
        return Read::failed;
    }
    std::string error;
    if (parseXmlChecked(doc, withUnixLineEnds(bytes), &error) == XmlParse::parsed) {
        return Read::loaded;
    }
    failure = {path, error, bytes, false};
    return Read::failed;
}

}  // namespace

bool saveFileSafely(TiXmlDocument& doc, const std::string& path, std::string* errorText) {
    const FileOps& ops = fileOps();
    const std::string text = printed(doc);
    const std::string pending = path + ".pending";
    const std::string backup = path + ".bak";

    const std::string failure = writeFileDurably(ops, pending, text, "wb");
    if (!failure.empty()) {
        ops.unlink(pending.c_str());
        recordFailure(doc, failure, errorText);
        return false;
    }
    if (!exchange(ops, path, pending, backup)) {
        recordFailure(doc, "xml file swap failed", errorText);
        return false;
    }
    return true;
}

bool loadFileWithBackup(TiXmlDocument& doc, const std::string& path, LoadFailure* failure) {
    const FileOps& ops = fileOps();
    const std::string backup = path + ".bak";
    LoadFailure ofDocument;
    const Read read = loadFrom(ops, doc, path, ofDocument);
    if (read == Read::loaded) {
        ops.unlink(backup.c_str());
        return true;
    }
    LoadFailure ofBackup;
    if (loadFrom(ops, doc, backup, ofBackup) == Read::loaded) {
        ops.unlink(path.c_str());
        ops.rename(backup.c_str(), path.c_str());
        return true;
    }
    // A file that broke off mid-parse leaves its first elements behind; settings read
    // from half a file are worse than none.
    doc.Clear();
    if (failure != nullptr) {
        *failure = read == Read::failed ? ofDocument : ofBackup;
    }
    return false;
}

}  // namespace korvel
