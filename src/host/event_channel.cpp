#include "host/event_channel.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tinyxml.h>

#include "board/host_command.h"
#include "device/io_type.h"
#include "host/board_registry.h"
#include "host/configuration.h"
#include "host/host_command_check.h"
#include "host/host_service.h"
#include "host/registry_lock.h"
#include "host/registry_work.h"
#include "host/status_report.h"
#include "xmlsave/checked_parse.h"

namespace korvel {
namespace {

constexpr int32_t kWatchdogAnswerSeconds = 35;

// A disk alarm with its RAID port looked up in the disk port map.
struct RaidLedOrder {
    int32_t port = 0;
    bool alarm = false;
};

// The disk alarms of a command whose disks are in the map, in their order.
std::vector<RaidLedOrder> raidLedOrders(const std::vector<DiskAlarm>& disks)
    EXCLUDES(g_plugin.diskMutex) {
    std::vector<RaidLedOrder> orders;
    MutexLock lock(g_plugin.diskMutex);
    for (const DiskAlarm& disk : disks) {
        const auto port = g_plugin.diskPorts.find(disk.name);
        if (port != g_plugin.diskPorts.end()) {
            orders.push_back({port->second, disk.alarm != 0});
        }
    }
    return orders;
}

// Every board that has the RAID LED point gets it.
void setRaidLed(const RaidLedOrder& order) REQUIRES(g_plugin.registryMutex) {
    for (const auto& entry : g_plugin.boards) {
        CTriggerBoard& board = *entry.second;
        if (static_cast<int64_t>(board.getCount(IoRaidLeds)) > order.port) {
            board.setValue(IoRaidLeds, static_cast<uint32_t>(order.port), order.alarm ? 1 : 0);
        }
    }
}

// An order for a board that is not registered, or for a point its board does not have,
// goes in the log; a placeholder board has no points until it is attached.
void noteUnknownPoint(CTriggerBoard* board, int32_t number, uint32_t type, int32_t index,
                      const char* what) {
    if (board == nullptr) {
        logMessage(50, "Host command: %s %d of board %d dropped: no board %d is known", what, index,
                   number, number);
    } else if (!board->isPlaceholder() &&
               (index < 0 || static_cast<int64_t>(board->getCount(type)) <= index)) {
        logMessage(50, "Host command: board %d has no %s %d (it has %u, numbered from 0)", number,
                   what, index, board->getCount(type));
    }
}

// The orders of one host command, in their order: the full report first, then the
// output actions, the PoE port resets and the RAID LEDs. Orders for no registered board
// are dropped.
void dispatchHostCommand(const HostCommand& command, const std::vector<RaidLedOrder>& leds)
    REQUIRES(g_plugin.registryMutex) {
    if (command.poll) {
        requestFullReport();
    }
    for (const TriggerEvent& event : command.outputs) {
        CTriggerBoard* board = findBoard(event.device);
        noteUnknownPoint(board, event.device, IoOutputs, event.index, "output");
        if (board != nullptr) {
            board->applyOutputAction(event);
        }
    }
    for (const PortReset& reset : command.resets) {
        CTriggerBoard* board = findBoard(reset.device);
        noteUnknownPoint(board, reset.device, IoPoeReset, reset.port, "PoE port");
        if (board != nullptr) {
            board->setValue(IoPoeReset, static_cast<uint32_t>(reset.port), 1);
        }
    }
    for (const RaidLedOrder& order : leds) {
        setRaidLed(order);
    }
}

// Host commands posted to the loop and not yet run there: a later one must not overtake.
std::atomic<int> g_queuedCommands{0};

// The command's orders on the calling thread, as the loop would run them, when nothing
// stands in the way: no earlier command still queued on the loop, the registry free at
// once (never waited for), and no earlier registry holder still sending the host what it
// held back (an output's "off" from a release step must reach the host before the "on"
// of an order that follows it). Its requests for the host go out before Write returns.
bool dispatchHere(const HostCommand& command, const std::vector<RaidLedOrder>& leds) {
    if (g_queuedCommands.load() != 0 || g_registryDeliveries.load() != 0) {
        return false;
    }
    std::optional<HostOutbox> outbox(std::in_place);
    if (!g_plugin.registryMutex.tryLock()) {
        return false;
    }
    RegistryRelease release(outbox);
    if (g_registryDeliveries.load() != 0 || g_queuedCommands.load() != 0 || g_plugin.closing) {
        release();
        return g_plugin.closingAtomic.load();  // closing: dropped, as on the loop
    }
    try {
        dispatchHostCommand(command, leds);
    } catch (...) {
        release();
        throw;
    }
    release();
    return true;
}

// Adds or replaces the disk port map entries of a storage document.
void takeDiskPorts(const TiXmlDocument& document) EXCLUDES(g_plugin.diskMutex) {
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* storage = root ? root->FirstChildElement("Storage") : nullptr;
    const TiXmlElement* disk = storage ? storage->FirstChildElement("Disk") : nullptr;
    std::vector<int> skipped;
    {
        MutexLock lock(g_plugin.diskMutex);
        for (; disk != nullptr; disk = disk->NextSiblingElement("Disk")) {
            const char* name = disk->Attribute("Name");
            int port = 0;
            if (name != nullptr && disk->QueryIntAttribute("RaidPort", &port) == TIXML_SUCCESS) {
                g_plugin.diskPorts[name] = port;
            } else {
                skipped.push_back(disk->Row());
            }
        }
    }
    // Outside the lock: the host may answer a log line with a Write.
    for (int row : skipped) {
        logMessage(50,
                   "Storage document: the Disk at line %d skipped: it needs a Name and an "
                   "integer RaidPort",
                   row);
    }
}

}  // namespace

void postWatchdogAnswer() {
    postRegistryWork(
        []() REQUIRES(g_plugin.registryMutex) { kickWatchdogs(kWatchdogAnswerSeconds); });
}

void kickWatchdogs(int32_t seconds) {
    const uint32_t value = static_cast<uint32_t>(seconds) * 1000u;
    for (auto& entry : g_plugin.boards) {
        CTriggerBoard& board = *entry.second;
        if (!board.isRunning() || board.getCount(IoWatchdog) == 0) {
            continue;
        }
        // A board that reported a fault of its own is left to its watchdog, which resets
        // it; the re-open that follows clears the fault. A 0 disarms, which is always safe.
        if (value != 0 && board.isFailed()) {
            continue;
        }
        if (value == 0 && board.getValue(IoWatchdog, 0) == 0) {
            continue;
        }
        board.setValue(IoWatchdog, 0, value);
    }
}

void handleHostCommand(const char* text, size_t length) {
    HostCommandSkips skips;
    HostCommand parsed = parseHostCommand(text, length, &skips);
    noteRefusedParts(skips, parsed);
    if (g_plugin.closingAtomic.load()) {
        return;
    }
    std::vector<RaidLedOrder> ledOrders = raidLedOrders(parsed.disks);
    if (dispatchHere(parsed, ledOrders)) {
        releaseParsedText();  // after the orders and their reports, off their way
        return;
    }
    releaseParsedText();
    auto command = std::make_shared<const HostCommand>(std::move(parsed));
    auto leds = std::make_shared<const std::vector<RaidLedOrder>>(std::move(ledOrders));
    // Write may come from inside the host's callback on a board's API thread, and a
    // discovery pass that holds the registry may be waiting for that very thread to end:
    // what cannot run here waits on the loop, and every later command behind it.
    g_queuedCommands.fetch_add(1);
    postToEventLoop([command, leds] {
        {
            RegistryLock lock;
            if (!g_plugin.closing) {
                dispatchHostCommand(*command, *leds);
            }
        }
        g_queuedCommands.fetch_sub(1);
    });
}

void applyStorageDocument(const char* text, size_t length) {
    auto document = std::make_shared<TiXmlDocument>();
    std::string error;
    const XmlParse parse = parseXmlChecked(*document, std::string(text, length), &error);
    if (parse == XmlParse::tooDeep) {
        logMessage(75, "Korvel: storage document refused: %s", error.c_str());
    } else if (parse == XmlParse::malformed) {
        logMessage(50, "Storage document refused: %s; nothing changed", error.c_str());
    }
    if (parse != XmlParse::parsed || g_plugin.closingAtomic.load()) {
        return;
    }
    takeDiskPorts(*document);
    postRegistryWork([document]()
                         REQUIRES(g_plugin.registryMutex) { loadConfiguration(*document, false); });
}

}  // namespace korvel
