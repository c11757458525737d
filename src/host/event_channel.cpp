#include "host/event_channel.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <tinyxml.h>

#include "board/host_command.h"
#include "device/io_type.h"
#include "host/board_registry.h"
#include "host/configuration.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/registry_lock.h"
#include "host/status_report.h"

namespace korvel {
namespace {

constexpr std::chrono::seconds kHeartbeatPeriod{1};
constexpr int32_t kWatchdogAnswerSeconds = 35;

// Counts a Read in progress; on the way out clears the flag and wakes endReads.
class ReadRegistration {
  public:
    ReadRegistration() {
        MutexLock lock(g_plugin.releaseMutex);
        ++g_plugin.activeReads;
    }
    ~ReadRegistration() {
        {
            MutexLock lock(g_plugin.releaseMutex);
            g_plugin.releaseFlag = false;
            --g_plugin.activeReads;
        }
        g_plugin.releaseWake.notifyAll();
    }
    ReadRegistration(const ReadRegistration&) = delete;
    ReadRegistration& operator=(const ReadRegistration&) = delete;
};

// Sleeps one heartbeat period; true when released meanwhile (or already on entry).
bool waitForRelease() {
    const auto deadline = std::chrono::steady_clock::now() + kHeartbeatPeriod;
    MutexLock lock(g_plugin.releaseMutex);
    while (!g_plugin.releaseFlag.load()) {
        if (!g_plugin.releaseWake.waitUntil(lock, deadline) &&
            std::chrono::steady_clock::now() >= deadline) {
            return g_plugin.releaseFlag.load();
        }
    }
    return true;
}

// Runs `work` on the loop with the board registered under the number, if any, and the
// plug-in not closing. Posted work carries numbers: a board may be gone by then.
template <typename Work>
void postForBoard(int32_t number, Work work) {
    postToEventLoop([number, work] {
        RegistryLock lock;
        CTriggerBoard* board = g_plugin.closing ? nullptr : findBoard(number);
        if (board != nullptr) {
            work(*board);
        }
    });
}

void postSetValue(int32_t number, uint32_t type, uint32_t index, uint32_t value) {
    postForBoard(
        number, [type, index, value](CTriggerBoard& board) { board.setValue(type, index, value); });
}

void postDiskAlarm(const DiskAlarm& disk) REQUIRES(g_plugin.registryMutex) {
    const auto port = g_plugin.diskPorts.find(disk.name);
    if (port == g_plugin.diskPorts.end()) {
        return;
    }
    const int32_t p = port->second;
    for (const auto& [number, board] : g_plugin.boards) {
        if (static_cast<int64_t>(board->getCount(IoRaidLeds)) > p) {
            postSetValue(number, IoRaidLeds, static_cast<uint32_t>(p), disk.alarm ? 1 : 0);
        }
    }
}

}  // namespace

void sendHeartbeatsUntilReleased() {
    ReadRegistration registration;
    while (!g_plugin.releaseFlag.load()) {
        if (waitForRelease()) {
            break;
        }
        sendHeartbeat();
    }
}

void releaseRead() {
    {
        MutexLock lock(g_plugin.releaseMutex);
        g_plugin.releaseFlag = true;
    }
    g_plugin.releaseWake.notifyAll();
}

void endReads() {
    MutexLock lock(g_plugin.releaseMutex);
    if (g_plugin.activeReads == 0) {
        return;
    }
    g_plugin.releaseFlag = true;
    g_plugin.releaseWake.notifyAll();
    while (g_plugin.activeReads != 0) {
        g_plugin.releaseWake.wait(lock);
    }
}

void postWatchdogAnswer() {
    postToEventLoop([] {
        RegistryLock lock;
        if (!g_plugin.closing) {
            kickWatchdogs(kWatchdogAnswerSeconds);
        }
    });
}

void kickWatchdogs(int32_t seconds) {
    const uint32_t value = static_cast<uint32_t>(seconds) * 1000u;
    for (auto& entry : g_plugin.boards) {
        CTriggerBoard& board = *entry.second;
        if (!board.isRunning() || board.getCount(IoWatchdog) == 0) {
            continue;
        }
        if (value == 0 && board.getValue(IoWatchdog, 0) == 0) {
            continue;
        }
        board.setValue(IoWatchdog, 0, value);
    }
}

void handleHostCommand(const char* text, size_t length) {
    const HostCommand command = parseHostCommand(text, length);
    RegistryLock lock;
    if (g_plugin.closing) {
        return;
    }
    if (command.poll) {
        postToEventLoop([] {
            RegistryLock loopLock;
            if (!g_plugin.closing) {
                requestFullReport();
            }
        });
    }
    for (const TriggerEvent& event : command.outputs) {
        if (findBoard(event.device) != nullptr) {
            postForBoard(event.device,
                         [event](CTriggerBoard& board) { board.applyOutputAction(event); });
        }
    }
    for (const PortReset& reset : command.resets) {
        if (findBoard(reset.device) != nullptr) {
            postSetValue(reset.device, IoPoeReset, static_cast<uint32_t>(reset.port), 1);
        }
    }
    for (const DiskAlarm& disk : command.disks) {
        postDiskAlarm(disk);
    }
}

void applyStorageDocument(const char* text, size_t length) {
    const std::string copy(text, length);
    auto document = std::make_shared<TiXmlDocument>();
    document->Parse(copy.c_str());
    if (document->Error()) {
        return;
    }
    const TiXmlElement* root = document->FirstChildElement();
    const TiXmlElement* storage = root ? root->FirstChildElement("Storage") : nullptr;
    const TiXmlElement* disk = storage ? storage->FirstChildElement("Disk") : nullptr;
    RegistryLock lock;
    if (g_plugin.closing) {
        return;
    }
    for (; disk != nullptr; disk = disk->NextSiblingElement("Disk")) {
        const char* name = disk->Attribute("Name");
        int port = 0;
        if (name != nullptr && disk->QueryIntAttribute("RaidPort", &port) == TIXML_SUCCESS) {
            g_plugin.diskPorts[name] = port;
        }
    }
    postToEventLoop([document] {
        RegistryLock loopLock;
        if (g_plugin.closing) {
            return;
        }
        loadConfiguration(*document, false);
    });
}

}  // namespace korvel
