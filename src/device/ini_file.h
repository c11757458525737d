// IniFile: one INI file held in a Boost.PropertyTree. Reads come from the copy loaded at
// load; every set re-reads the file, changes the one key and writes the file back, all
// under one lock shared by every thread and process that uses the file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace korvel {

// The text without the blanks at either end, as the parser reads a value back.
std::string trimBlanks(const std::string& text);

class IniFile final {
  public:
    IniFile() = default;
    explicit IniFile(const std::string& path) { load(path); }

    // Missing file: empty tree, and the parent directory is created for a later set.
    // A file that exists but cannot be read or parsed also leaves the tree empty, and
    // then every set refuses to write, so the file stays for its owner to mend; the first
    // such load of a path in a run logs the parser's message and line at level 75.
    void load(const std::string& path);
    // True when the key is present.
    bool has(const std::string& section, const std::string& key) const;
    // The names of the sections, in file order.
    std::vector<std::string> sections() const;
    std::string get(const std::string& section, const std::string& key,
                    const std::string& fallback) const;
    // Read the way an input stream reads an int: "3x" is 3, "abc" is 0.
    int getInt(const std::string& section, const std::string& key, int fallback) const;
    // Under the file's lock (an in-process mutex, then an advisory flock on the path
    // followed by ".lock"): re-reads the file, stores the value trimmed of blanks at
    // either end, and replaces the file (through a synced temporary file, so a crash or
    // power cut never leaves it cut off). Afterwards this object holds the file as
    // written. False when anything failed, when the file cannot be read or parsed, or
    // when a text would not read back as itself (a line break or other control
    // character; for section and key names also blanks at either end or INI syntax).
    bool set(const std::string& section, const std::string& key, const std::string& value);
    // Several keys of one section in one such read and replace: all are stored, or none.
    using Entries = std::vector<std::pair<std::string, std::string>>;
    bool set(const std::string& section, const Entries& entries);
    // True when the file existed at load but could not be read or parsed.
    bool unreadable() const { return unreadable_; }

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    boost::property_tree::ptree tree_;
    bool unreadable_ = false;  // the file exists but did not load: never overwrite it
};

}  // namespace korvel
