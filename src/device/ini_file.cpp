#include "device/ini_file.h"

#include <exception>
#include <locale>
#include <sstream>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ini_parser.hpp>

#include "base/file_replace.h"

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

// The parser cuts lines at line breaks and trims blanks at both ends, so such text can
// never come back as it was written (and a line break could add keys or sections).
bool isPlainText(const std::string& text) {
    for (char c : text) {
        if (isControl(c)) {
            return false;
        }
    }
    return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

// Section and key names additionally must not hold what the parser reads as syntax: '='
// ends a key, brackets open and close a section, and '.' would nest the tree deeper than
// an INI file can hold.
bool isName(const std::string& name) {
    return !name.empty() && isPlainText(name) && name.find_first_of("=[].") == std::string::npos;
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

}  // namespace

void IniFile::load(const std::string& path) {
    path_ = path;
    tree_.clear();
    unreadable_ = false;
    namespace fs = boost::filesystem;
    boost::system::error_code ec;
    // Boost reports a missing file through ec as well; only the status type tells a
    // missing file from one that could not be examined.
    const fs::file_type type = fs::status(path, ec).type();
    if (type == fs::status_error) {
        unreadable_ = true;  // cannot tell; do not risk replacing it
        return;
    }
    if (type == fs::file_not_found) {
        const fs::path parent = fs::path(path).parent_path();
        if (!parent.empty()) {
            fs::create_directory(parent, ec);  // a failure shows up at the next set
        }
        return;
    }
    try {
        pt::read_ini(path, tree_, std::locale::classic());
    } catch (const std::exception&) {
        tree_.clear();
        unreadable_ = true;
    }
}

bool IniFile::has(const std::string& section, const std::string& key) const {
    return static_cast<bool>(tree_.get_child_optional(keyPath(section, key)));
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
    if (unreadable_ || !isName(section) || !isKeyName(key) || !isPlainText(value)) {
        return false;
    }
    try {
        pt::ptree next = tree_;
        next.put(keyPath(section, key), value);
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
