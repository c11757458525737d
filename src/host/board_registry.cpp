#include "host/board_registry.h"

#include <string>
#include <utility>

#include "device/board_enumeration.h"
#include "host/board_events.h"
#include "host/configuration.h"
#include "host/detection_timer.h"
#include "host/event_loop.h"
#include "host/host_service.h"
#include "host/registry_lock.h"
#include "host/status_report.h"
#include "link/result_code.h"

namespace korvel {
namespace {

void sendToHost(const std::string& text, uint32_t service) {
    try {
        postDocument(text, service);
    } catch (...) {
        // The host threw from its callback; the document is lost, as any failed send.
    }
}

BoardRegistry& boards() REQUIRES(g_plugin.registryMutex) {
    return g_plugin.boards;
}

// The first registered board (ascending number) opened with this USB serial, and its key.
BoardRegistry::iterator findBySerial(const std::string& serial) REQUIRES(g_plugin.registryMutex) {
    for (auto it = boards().begin(); it != boards().end(); ++it) {
        if (!it->second->isPlaceholder() && it->second->getUsbSerial() == serial) {
            return it;
        }
    }
    return boards().end();
}

BoardRegistry::iterator findByObject(const CTriggerBoard* board) REQUIRES(g_plugin.registryMutex) {
    for (auto it = boards().begin(); it != boards().end(); ++it) {
        if (it->second.get() == board) {
            return it;
        }
    }
    return boards().end();
}

// A board whose entry another board may take: a placeholder, or one that is neither
// running nor open.
bool isVacant(const CTriggerBoard& board) {
    return board.isPlaceholder() || (!board.isRunning() && board.getStatus() != ThreadStopped);
}

// Puts a freshly opened board under its number. `fresh` holds it when it is new. False
// when it could not be registered; it is then closed (a new one is retired).
bool registerOpened(CTriggerBoard& board, std::unique_ptr<CTriggerBoard>& fresh, int32_t number,
                    RetiredBoards& retired) REQUIRES(g_plugin.registryMutex) {
    auto own = findByObject(&board);
    if (own != boards().end() && own->first == number) {
        return true;
    }
    auto taken = boards().find(number);
    if (taken != boards().end() && !isVacant(*taken->second)) {
        logMessage(75, "usbdio %s: board number %d is in use by %s", board.getUsbSerial().c_str(),
                   number, taken->second->getUsbSerial().c_str());
        if (fresh != nullptr) {
            retired.push_back(std::move(fresh));  // its destruction releases the USB lock
        } else {
            board.closeDevice();
        }
        return false;
    }
    if (taken != boards().end()) {
        retired.push_back(std::move(taken->second));
        boards().erase(taken);
    }
    if (fresh != nullptr) {
        boards()[number] = std::move(fresh);
    } else {
        own = findByObject(&board);  // the number changed: move the entry
        std::unique_ptr<CTriggerBoard> moved = std::move(own->second);
        boards().erase(own);
        boards()[number] = std::move(moved);
    }
    return true;
}

// Steps after a successful open, up to and including registration.
void takeOpened(CTriggerBoard& board, std::unique_ptr<CTriggerBoard>& fresh,
                std::unique_ptr<TiXmlElement> snapshot, const std::string& serial,
                RetiredBoards& retired) REQUIRES(g_plugin.registryMutex) {
    board.initDefaultNames();
    board.markWorking();
    board.initRaidLeds();
    resetDetectionPeriod();
    const int32_t number = board.getIniIndex() + 1;
    auto placeholder = boards().find(number);
    if (placeholder != boards().end() && placeholder->second->isPlaceholder()) {
        snapshot = placeholder->second->buildConfigElement();
        retired.push_back(std::move(placeholder->second));
        boards().erase(placeholder);
    }
    if (snapshot != nullptr) {
        board.applyConfig(*snapshot);
    }
    settleOutputs(board, number);
    if (!registerOpened(board, fresh, number, retired)) {
        return;
    }
    board.setRegistryNumber(number);
    installBoardEventHandler(board, number);
    logMessage(25, "usbdio %s opened successfully", serial.c_str());
}

void openOne(const std::string& serial, RetiredBoards& retired) REQUIRES(g_plugin.registryMutex) {
    auto known = findBySerial(serial);
    std::unique_ptr<CTriggerBoard> fresh;
    std::unique_ptr<TiXmlElement> snapshot;
    CTriggerBoard* board = nullptr;
    if (known != boards().end()) {
        board = known->second.get();
        snapshot = board->buildConfigElement();
    } else {
        fresh = makeAttachedBoard();
        board = fresh.get();
    }
    const int32_t code = board->openDevice(serial);
    if (code != NoError) {
        logMessage(75, "usbdio error %d %s \n", code, errorText(code).c_str());
        if (fresh != nullptr) {
            retired.push_back(std::move(fresh));
        }
        return;
    }
    takeOpened(*board, fresh, std::move(snapshot), serial, retired);
}

}  // namespace

std::unique_ptr<CTriggerBoard> makeAttachedBoard() {
    return std::make_unique<CTriggerBoard>(*g_plugin.loop, g_plugin.actions, sendToHost);
}

std::unique_ptr<CTriggerBoard> makePlaceholderBoard(const TiXmlElement& config) {
    return std::make_unique<CTriggerBoard>(*g_plugin.loop, g_plugin.actions, sendToHost, config);
}

CTriggerBoard* findBoard(int32_t number) {
    auto it = boards().find(number);
    return it == boards().end() ? nullptr : it->second.get();
}

bool discoverBoards(RetiredBoards& retired) {
    std::vector<std::string> serials;
    enumerateBoards(serials);
    bool result = false;
    for (const std::string& serial : serials) {
        auto known = findBySerial(serial);
        if (known != boards().end() && known->second->isRunning()) {
            continue;
        }
        openOne(serial, retired);
        result = true;
    }
    return result;
}

void startStoppedBoards() {
    for (auto& [number, board] : boards()) {
        if (!board->isFailed() && board->getStatus() != NoError) {
            try {
                board->startApiThread();
            } catch (const std::exception& e) {
                logMessage(75, "usbdio %d: the API thread cannot start: %s", number, e.what());
            }
        }
    }
}

void startBoardTimers() {
    for (const auto& entry : boards()) {
        const int32_t number = entry.first;
        postToEventLoop([number] {
            RegistryLock lock;
            CTriggerBoard* board = g_plugin.closing ? nullptr : findBoard(number);
            if (board != nullptr && !board->isPlaceholder()) {
                board->startTimer();
            }
        });
    }
}

void startBoards() {
    RegistryLock lock;
    if (g_plugin.closing) {
        return;
    }
    startStoppedBoards();
    sendStatusReport();
    startBoardTimers();
}

void runDiscoveryPass() {
    RetiredBoards retired;
    bool changed = false;
    {
        RegistryLock lock;
        if (g_plugin.closing) {
            return;
        }
        changed = discoverBoards(retired);
        if (changed) {
            saveConfiguration();
        }
    }
    // On the loop thread, without the lock: see the header.
    retired.clear();
    if (changed) {
        startBoards();
    }
}

}  // namespace korvel
