#include "device/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <locale>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "base/file_ops.h"
#include "base/file_read.h"
#include "base/file_replace.h"
#include "base/log_sink.h"
#include "base/mutex.h"

namespace korvel {
namespace pt = boost::property_tree;
namespace {

std::string keyPath(const std::string& section, const std::string& key) {
    return section + "." + key;
}

bool isControl(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
}

// The parser cuts lines at line breaks, so such text could add keys or sections.
bool isPlainText(const std::string& text) {
    for (char c : text) {
        if (isControl(c)) {
            return false;
        }
    }
    return true;
}

// Section and key names additionally must not hold what the parser reads as syntax: '='
// ends a key, brackets open and close a section, and '.' would nest the tree deeper than
// an INI file can hold. Blanks at their ends would not come back.
bool isName(const std::string& name) {
    return !name.empty() && isPlainText(name) && trimBlanks(name) == name &&
           name.find_first_of("=[].") == std::string::npos;
}

// A line whose first character is ';' or '#' is a comment.
bool isKeyName(const std::string& key) {
    return isName(key) && key.front() != ';' && key.front() != '#';
}

// The file text of a tree, or false when the tree cannot be written as INI or would read
// back differently.
bool renderIni(const pt::ptree& tree, std::string& text) {
    try {
        std::ostringstream out;
        out.imbue(std::locale::classic());
        pt::write_ini(out, tree);
        text = out.str();
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        pt::ptree back;
        pt::read_ini(in, back);
        return back == tree;
    } catch (const std::exception&) {
        return false;
    }
}

// Once per path and run: the file stays as it is, and this says why its boards are
// numbered afresh.
Mutex g_reportMutex;
std::set<std::string> g_reported GUARDED_BY(g_reportMutex);

void reportUnreadable(const std::string& path, const std::string& cause, unsigned long line) {
    {
        MutexLock lock(g_reportMutex);
        if (!g_reported.insert(path).second) {
            return;
        }
    }
    const std::string where = line != 0 ? ", line " + std::to_string(line) : "";
    logLine(75,
            "Board INI file %s cannot be used (%s%s): it is left unchanged, and board numbers "
            "hold for this run only",
            path.c_str(), cause.c_str(), where.c_str());
}

enum class ReadResult { Read, Missing, Unreadable };

ReadResult readTree(const std::string& path, pt::ptree& tree) {
    tree.clear();
    std::string bytes;
    ReadFailure failure;
    if (!readWholeFile(fileOps(), path, bytes, failure)) {
        // As Boost's status says: a path through a file is no file either.
        if (failure.missing || failure.error == ENOTDIR) {
            return ReadResult::Missing;
        }
        reportUnreadable(path, failure.reason, 0);
        return ReadResult::Unreadable;  // do not risk replacing it
    }
    try {
        std::istringstream in(bytes);
        in.imbue(std::locale::classic());
        pt::read_ini(in, tree);
        return ReadResult::Read;
    } catch (const pt::ini_parser_error& e) {
        tree.clear();
        reportUnreadable(path, e.message(), e.line());
    } catch (const std::exception& e) {
        tree.clear();
        reportUnreadable(path, e.what(), 0);
    }
    return ReadResult::Unreadable;
}

// Serialises the writers of INI files within the process; FileLock takes it first.
Mutex g_writeMutex;

// The lock of one INI file: every thread of the process first, then every process.
// The lock file is never removed: a process waiting on a removed one would lock
// nothing.
class SCOPED_CAPABILITY FileLock final {
  public:
    FileLock(Mutex& mutex, const std::string& path) ACQUIRE(mutex) NO_THREAD_SAFETY_ANALYSIS
        : mutex_(mutex) {
        mutex_.lock();
        const std::string lockPath = path + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (fd_ >= 0) {
            ::close(fd_);  // ends the flock
        }
        mutex_.unlock();
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool held() const { return fd_ >= 0; }

  private:
    Mutex& mutex_;
    int fd_ = -1;
};

}  // namespace

std::string trimBlanks(const std::string& text) {
    const std::string::size_type first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

void IniFile::load(const std::string& path) {
    path_ = path;
    const ReadResult result = readTree(path, tree_);
    unreadable_ = result == ReadResult::Unreadable;
    if (result == ReadResult::Missing) {
        namespace fs = boost::filesystem;
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) {
            boost::system::error_code ec;
            fs::create_directory(parent, ec);  // a failure shows up at the next set
        }
    }
}

bool IniFile::has(const std::string& section, const std::string& key) const {
    return static_cast<bool>(tree_.get_child_optional(keyPath(section, key)));
}

std::vector<std::string> IniFile::sections() const {
    std::vector<std::string> names;
    for (const auto& child : tree_) {
        names.push_back(child.first);
    }
    return names;
}

std::string IniFile::get(const std::string& section, const std::string& key,
                         const std::string& fallback) const {
    return tree_.get<std::string>(keyPath(section, key), fallback);
}

int IniFile::getInt(const std::string& section, const std::string& key, int fallback) const {
    std::istringstream in(get(section, key, std::to_string(fallback)));
    in.imbue(std::locale::classic());
    int value = 0;  // stays 0 when the text holds no number at all
    in >> value;
    return value;
}

bool IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
    return set(section, Entries{{key, value}});
}

bool IniFile::set(const std::string& section, const Entries& entries) {
    if (unreadable_ || !isName(section)) {
        return false;
    }
    Entries stored;
    stored.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        stored.emplace_back(key, trimBlanks(value));
        if (!isKeyName(key) || !isPlainText(stored.back().second)) {
            return false;
        }
    }
    try {
        const FileLock lock(g_writeMutex, path_);
        if (!lock.held()) {
            return false;
        }
        // What another writer stored since this object was loaded stays.
        pt::ptree next;
        if (readTree(path_, next) == ReadResult::Unreadable) {
            return false;
        }
        for (const auto& [key, value] : stored) {
            next.put(keyPath(section, key), value);
        }
        std::string text;
        if (!renderIni(next, text) || !replaceFileContents(path_, text)) {
            return false;
        }
        tree_.swap(next);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace korvel
