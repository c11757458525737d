// IniFile: one INI file held in a Boost.PropertyTree, loaded whole and rewritten whole on
// every set. Lives for one operation.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace korvel {

class IniFile {
  public:
    IniFile() = default;
    explicit IniFile(const std::string& path) { load(path); }

    // Missing file: empty tree, and the parent directory is created for a later set.
    // A file that exists but cannot be read or parsed also leaves the tree empty, and
    // then every set refuses to write, so the file stays for its owner to mend.
    void load(const std::string& path);
    // True when the key is present.
    bool has(const std::string& section, const std::string& key) const;
    std::string get(const std::string& section, const std::string& key,
                    const std::string& fallback) const;
    // Read the way an input stream reads an int: "3x" is 3, "abc" is 0.
    int getInt(const std::string& section, const std::string& key, int fallback) const;
    // Stores the value and rewrites the file (through a temporary file, so a crash never
    // leaves it cut off); false when anything failed, when the file could not be read at
    // load, or when the texts would not read back as themselves (line breaks or other
    // control characters, blanks at either end, INI syntax in a name).
    bool set(const std::string& section, const std::string& key, const std::string& value);

    const std::string& path() const { return path_; }

  private:
    std::string path_;
    boost::property_tree::ptree tree_;
    bool unreadable_ = false;  // the file exists but did not load: never overwrite it
};

}  // namespace korvel
