// A plug-in library loaded with dlopen, and its eight entry points.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::host {

enum class Entry { Load, Open, Read, Write, Seek, Ioctl, Close, Unload };

// The exported name of an entry point ("IOCTL" for Entry::Ioctl).
const char* entryName(Entry entry);

// The entry points' signature: input record, output record; C calling convention.
extern "C" {
typedef int32_t (*EntryFunction)(void* input, void* output);
}

class PluginLibrary final {
  public:
    // Loads the library and resolves all eight entry points; throws std::runtime_error
    // with dlerror's text when either fails.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();  // unloads it, if still loaded
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    EntryFunction entry(Entry entry) const;
    const std::string& path() const { return path_; }
    bool loaded() const { return handle_ != nullptr; }

    // dlclose; the entry points are gone afterwards. Idempotent.
    void unload();

  private:
    std::string path_;
    void* handle_ = nullptr;
    EntryFunction entries_[8] = {};
};

}  // namespace korvel::host
