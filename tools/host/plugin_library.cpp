/*
 * Opens a plug-in with dlopen and looks up each exported name at once, keeping the addresses in a
 * table indexed by the Entry value. Calls later fetch their function from that table through
 * entry(), which throws once the library is closed. The constructor either fills the whole table
 * or throws with the library closed again.
 */
#include "plugin_library.h"

#include <dlfcn.h>

#include <stdexcept>

namespace korvel::host {
namespace {

constexpr Entry kEntries[] = {Entry::Load, Entry::Open,  Entry::Read,  Entry::Write,
                              Entry::Seek, Entry::Ioctl, Entry::Close, Entry::Unload};

}  // namespace

const char* entryName(Entry entry) {
    switch (entry) {
        case Entry::Load:
            return "Load";
        case Entry::Open:
            return "Open";
        case Entry::Read:
            return "Read";
        case Entry::Write:
            return "Write";
        case Entry::Seek:
            return "Seek";
        case Entry::Ioctl:
            return "IOCTL";
        case Entry::Close:
            return "Close";
        case Entry::Unload:
            return "Unload";
    }
    return "?";
}

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // RTLD_NOW makes an unresolved symbol fail here, not in the middle of a later call; RTLD_LOCAL
    // keeps the plug-in's symbols out of the lookups of other libraries.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    }
    for (Entry entry : kEntries) {
        void* symbol = dlsym(handle_, entryName(entry));
        if (symbol == nullptr) {
            const std::string message =
                std::string("no entry point ") + entryName(entry) + " in " + path;
            // A constructor that throws gets no destructor call, so the handle is closed here.
            unload();
            throw std::runtime_error(message);
        }
        entries_[static_cast<int>(entry)] = reinterpret_cast<EntryFunction>(symbol);
    }
}

PluginLibrary::~PluginLibrary() {
    unload();
}

EntryFunction PluginLibrary::entry(Entry entry) const {
    if (handle_ == nullptr) {
        throw std::logic_error("the plug-in library is not loaded");
    }
    return entries_[static_cast<int>(entry)];
}

void PluginLibrary::unload() {
    if (handle_ != nullptr) {
        dlclose(handle_);
        handle_ = nullptr;
        for (EntryFunction& function : entries_) {
            function = nullptr;
        }
    }
}

}  // namespace korvel::host
