#include "device/remembered_sections.h"

#include <iterator>
#include <map>

#include "base/mutex.h"

namespace korvel {
namespace {

struct Owner {
    std::string serial;
    std::string type;
};

Mutex g_mutex;
std::map<int32_t, Owner> g_sections GUARDED_BY(g_mutex);

}  // namespace

void rememberSection(int32_t index, const std::string& serial, const std::string& type) {
    MutexLock lock(g_mutex);
    for (auto it = g_sections.begin(); it != g_sections.end();) {
        it = it->second.serial == serial ? g_sections.erase(it) : std::next(it);
    }
    g_sections[index] = Owner{serial, type};
}

int32_t rememberedSection(const std::string& serial) {
    MutexLock lock(g_mutex);
    for (const auto& [index, owner] : g_sections) {
        if (owner.serial == serial) {
            return index;
        }
    }
    return -1;
}

bool rememberedType(int32_t index, std::string& type) {
    MutexLock lock(g_mutex);
    const auto it = g_sections.find(index);
    if (it == g_sections.end()) {
        return false;
    }
    type = it->second.type;
    return true;
}

void forgetRememberedSections() {
    MutexLock lock(g_mutex);
    g_sections.clear();
}

}  // namespace korvel
