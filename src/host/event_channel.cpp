#include "host/event_channel.h"

#include <chrono>
#include <mutex>
#include <string>

#include <tinyxml.h>

#include "board/host_command.h"
#include "host/host_service.h"
#include "host/plugin_state.h"

namespace korvel {
namespace {

constexpr std::chrono::seconds kHeartbeatPeriod{1};

// Counts a Read in progress; on the way out clears the flag and wakes endReads.
class ReadRegistration {
  public:
    ReadRegistration() {
        std::lock_guard<std::mutex> lock(pluginState().releaseMutex);
        ++pluginState().activeReads;
    }
    ~ReadRegistration() {
        PluginState& state = pluginState();
        {
            std::lock_guard<std::mutex> lock(state.releaseMutex);
            state.releaseFlag = false;
            --state.activeReads;
        }
        state.releaseWake.notify_all();
    }
    ReadRegistration(const ReadRegistration&) = delete;
    ReadRegistration& operator=(const ReadRegistration&) = delete;
};

// Sleeps one heartbeat period; true when released meanwhile (or already on entry).
bool waitForRelease() {
    PluginState& state = pluginState();
    std::unique_lock<std::mutex> lock(state.releaseMutex);
    return state.releaseWake.wait_for(lock, kHeartbeatPeriod,
                                      [&state] { return state.releaseFlag.load(); });
}

}  // namespace

void sendHeartbeatsUntilReleased() {
    ReadRegistration registration;
    while (!pluginState().releaseFlag.load()) {
        if (waitForRelease()) {
            break;
        }
        sendHeartbeat();
    }
}

void releaseRead() {
    PluginState& state = pluginState();
    {
        std::lock_guard<std::mutex> lock(state.releaseMutex);
        state.releaseFlag = true;
    }
    state.releaseWake.notify_all();
}

void endReads() {
    PluginState& state = pluginState();
    std::unique_lock<std::mutex> lock(state.releaseMutex);
    if (state.activeReads == 0) {
        return;
    }
    state.releaseFlag = true;
    state.releaseWake.notify_all();
    state.releaseWake.wait(lock, [&state] { return state.activeReads == 0; });
}

void handleHostCommand(const char* text, size_t length) {
    const HostCommand command = parseHostCommand(text, length);
    // Every order of a host command is for a registered board; with none registered,
    // there is nobody to carry it out.
    static_cast<void>(command);
}

void applyStorageDocument(const char* text, size_t length) {
    const std::string copy(text, length);
    TiXmlDocument document;
    document.Parse(copy.c_str());
    if (document.Error()) {
        return;
    }
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* storage = root ? root->FirstChildElement("Storage") : nullptr;
    const TiXmlElement* disk = storage ? storage->FirstChildElement("Disk") : nullptr;
    PluginState& state = pluginState();
    std::lock_guard<std::mutex> lock(state.registryMutex);
    for (; disk != nullptr; disk = disk->NextSiblingElement("Disk")) {
        const char* name = disk->Attribute("Name");
        int port = 0;
        if (name != nullptr && disk->QueryIntAttribute("RaidPort", &port) == TIXML_SUCCESS) {
            state.diskPorts[name] = port;
        }
    }
}

}  // namespace korvel
