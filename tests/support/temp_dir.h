// Files for tests: a private temporary directory and whole-file reads and writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace korvel::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "korvel");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names in the directory, sorted: shows that no side file stayed behind.
    std::vector<std::string> names() const;
    // Empties the directory.
    void clear() const;

  private:
    std::string path_;
};

// The whole file, or nothing when it cannot be opened.
std::optional<std::string> readFile(const std::string& path);
// Creates or truncates the file with exactly `text`.
void writeFile(const std::string& path, const std::string& text);

}  // namespace korvel::test
