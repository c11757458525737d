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
    void load(const std::string& path);
    std::string get(const std::string& section, const std::string& key,
                    const std::string& fallback) const;
    // Read the way an input stream reads an int: "3x" is 3, "abc" is 0.
    int getInt(const std::string& section, const std::string& key, int fallback) const;
    // Stores the value and rewrites the file; false when anything failed or the text
    // would not read back as itself.
    bool set(const std::string& section, const std::string& key, const std::string& value);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    boost::property_tree::ptree tree_;
};

}  // namespace korvel
