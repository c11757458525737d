// libFuzzer target: any bytes as korvel.xml, read as Open reads it (with the fall-back to
// the backup) and applied to the registered boards through loadConfiguration, which runs
// applyConfig on each board and saves the document. Placeholders it makes are dropped
// again, so the registry stays the two boards on the simulated bus.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "fuzz_plugin.h"
#include "host/board_registry.h"
#include "host/configuration.h"
#include "host/registry_lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    korvel::fuzz::startPlugin();
    const std::string name = korvel::kConfigFileName;
    unlink((name + ".bak").c_str());
    unlink((name + ".pending").c_str());
    if (FILE* file = std::fopen(name.c_str(), "wb")) {
        std::fwrite(data, 1, size, file);
        std::fclose(file);
    }
    std::unique_ptr<TiXmlDocument> document = korvel::readConfigurationFile();
    if (document == nullptr) {
        return 0;
    }
    korvel::RetiredBoards placeholders;
    {
        korvel::RegistryLock lock;
        korvel::loadConfiguration(*document, true);
        for (auto it = korvel::g_plugin.boards.begin(); it != korvel::g_plugin.boards.end();) {
            if (it->second->isPlaceholder()) {
                placeholders.push_back(std::move(it->second));
                it = korvel::g_plugin.boards.erase(it);
            } else {
                ++it;
            }
        }
    }
    return 0;
}
