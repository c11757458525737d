#include "host/board_registry.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "board/xml_safe_text.h"
#include "device/board_enumeration.h"
#include "device/open_failure_log.h"
#include "host/board_events.h"
#include "host/configuration.h"
#include "host/detection_timer.h"
#include "host/host_service.h"
#include "host/registry_lock.h"
#include "host/registry_work.h"
#include "host/status_report.h"
#include "link/result_code.h"

namespace korvel {
namespace {

void sendToHost(const std::string& text, uint32_t service) {
    postDocumentOrDrop(text, service);
}

BoardRegistry& boards() REQUIRES(g_plugin.registryMutex) {
    return g_plugin.boards;
}

// The USB serials this pass's enumeration listed.
using Listed = std::vector<std::string>;

bool isListed(const Listed& listed, const std::string& serial) {
    return std::find(listed.begin(), listed.end(), serial) != listed.end();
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

// A board whose entry a board opened under its number may take: a placeholder, or one
// that is not running and either not open or no longer attached. An open board in -100
// whose thread ended is still listed while it is attached, and then keeps its entry.
bool isVacant(const CTriggerBoard& board, const Listed& listed) {
    if (board.isPlaceholder()) {
        return true;
    }
    return !board.isRunning() &&
           (board.getStatus() != ThreadStopped || !isListed(listed, board.getUsbSerial()));
}

// The logical values of the outputs of known boards whose open failed or was refused, by
// USB serial: their devices are closed and have no outputs until an open succeeds, which
// must not lose them. Forgotten once the board is open.
std::map<std::string, KeptOutputs>& awayOutputs() REQUIRES(g_plugin.registryMutex) {
    static std::map<std::string, KeptOutputs> outputs;
    return outputs;
}

// Before a known board is opened again: its outputs' logical values.
KeptOutputs valuesBeforeReOpen(CTriggerBoard& board) REQUIRES(g_plugin.registryMutex) {
    KeptOutputs values = outputValues(board);
    const auto away = awayOutputs().find(board.getUsbSerial());
    if (values.values.empty() && away != awayOutputs().end()) {
        values = away->second;
    }
    return values;
}

// Puts the board under its number; the entry there, if any, is vacant or its own.
void place(CTriggerBoard& board, std::unique_ptr<CTriggerBoard>& fresh, int32_t number)
    REQUIRES(g_plugin.registryMutex) {
    if (fresh != nullptr) {
        boards()[number] = std::move(fresh);
        return;
    }
    auto own = findByObject(&board);
    if (own->first == number) {
        return;
    }
    std::unique_ptr<CTriggerBoard> moved = std::move(own->second);  // the number changed
    boards().erase(own);
    boards()[number] = std::move(moved);
}

// A board opened under a number whose entry holds another board that is still in use.
// A new board goes (its destruction releases the USB lock); a known one is closed but
// keeps its entry, its element and its USB serial, so the next pass tries it again.
void refuse(CTriggerBoard& board, std::unique_ptr<CTriggerBoard>& fresh, int32_t number,
            const CTriggerBoard& holder, RetiredBoards& retired) {
    logMessage(75, "usbdio %s: board number %d is in use by %s", board.getUsbSerial().c_str(),
               number, holder.getUsbSerial().c_str());
    if (fresh != nullptr) {
        retired.push_back(std::move(fresh));
        return;
    }
    const std::string reason = "Board number " + std::to_string(number) + " is in use by " +
                               xmlSafeText(holder.getUsbSerial());
    board.closeKeepingSerial();
    board.markRefused(reason);
}

// Steps after a successful open: the board is refused (false), or set up and registered.
// `before`: the logical values of its outputs before it was opened again; empty for a
// board that had none.
bool takeOpened(CTriggerBoard& board, std::unique_ptr<CTriggerBoard>& fresh,
                std::unique_ptr<TiXmlElement> snapshot, const KeptOutputs& before,
                const std::string& serial, const Listed& listed, RetiredBoards& retired)
    REQUIRES(g_plugin.registryMutex) {
    const int32_t number = board.getIniIndex() + 1;
    auto taken = boards().find(number);
    if (taken != boards().end() && taken->second.get() == &board) {
        taken = boards().end();  // its own entry
    }
    if (taken != boards().end() && !isVacant(*taken->second, listed)) {
        if (fresh == nullptr && !before.values.empty()) {
            awayOutputs()[serial] = before;
        }
        refuse(board, fresh, number, *taken->second, retired);
        return false;
    }
    awayOutputs().erase(serial);
    board.initDefaultNames();
    board.markWorking();
    board.initRaidLeds();
    if (taken != boards().end()) {
        // A placeholder, or a board that has gone: the settings stay with the number, as
        // the holds do (the action table files them by number).
        if (std::unique_ptr<TiXmlElement> theirs = taken->second->buildConfigElement()) {
            snapshot = std::move(theirs);
        }
        retired.push_back(std::move(taken->second));
        boards().erase(taken);
    }
    // Read before the element's polarity is applied: the levels as the board has them.
    const KeptOutputs kept = before.values.empty() ? outputLevels(board) : before;
    if (snapshot != nullptr) {
        board.applyConfig(*snapshot);
    }
    settleOutputs(board, number, kept);
    place(board, fresh, number);
    board.setRegistryNumber(number);
    installBoardEventHandler(board, number);
    logMessage(25, "usbdio %s opened successfully", serial.c_str());
    return true;
}

enum class OpenResult { Opened, Refused, Failed };

OpenResult openOne(const std::string& serial, const Listed& listed, RetiredBoards& retired)
    REQUIRES(g_plugin.registryMutex) {
    auto known = findBySerial(serial);
    std::unique_ptr<CTriggerBoard> fresh;
    std::unique_ptr<TiXmlElement> snapshot;
    CTriggerBoard* board = nullptr;
    KeptOutputs before;
    if (known != boards().end()) {
        board = known->second.get();
        snapshot = board->buildConfigElement();
        before = valuesBeforeReOpen(*board);
    } else {
        fresh = makeAttachedBoard();
        board = fresh.get();
    }
    const int32_t code = board->openDevice(serial);
    if (code != NoError) {
        logMessage(75, "usbdio error %d %s \n", code, errorText(code).c_str());
        if (fresh != nullptr) {
            retired.push_back(std::move(fresh));
        } else if (!before.values.empty()) {
            awayOutputs()[serial] = before;
        }
        return OpenResult::Failed;
    }
    return takeOpened(*board, fresh, std::move(snapshot), before, serial, listed, retired)
               ? OpenResult::Opened
               : OpenResult::Refused;
}

// A board the quick back-off goes on for: registered, not a placeholder, failed and not
// running. A board refused its number counts too: each pass tries it again, and the
// refusal may be over soon (the INI file mended, the other board gone). A board opened by
// this pass has not failed; its thread starts after the pass.
bool waitsForReOpen(const CTriggerBoard& board) {
    return !board.isPlaceholder() && board.isFailed() && !board.isRunning();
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

bool discoverBoards(RetiredBoards& retired, PassOutcome* outcome) {
    std::vector<std::string> serials;
    enumerateBoards(serials);
    bool result = false;
    PassOutcome pass;
    pass.ran = true;
    for (const std::string& serial : serials) {
        auto known = findBySerial(serial);
        if (known != boards().end() && known->second->isRunning()) {
            continue;
        }
        const OpenResult opened = openOne(serial, serials, retired);
        pass.opened |= opened == OpenResult::Opened;
        pass.boardsWait |= opened == OpenResult::Failed;
        result = true;
    }
    for (const auto& entry : boards()) {
        pass.boardsWait |= waitsForReOpen(*entry.second);
    }
    if (outcome != nullptr) {
        *outcome = pass;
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
        postBoardWork(entry.first, [](CTriggerBoard& board) {
            if (!board.isPlaceholder()) {
                board.startTimer();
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

PassOutcome runDiscoveryPass() {
    RetiredBoards retired;
    PassOutcome pass;
    bool changed = false;
    {
        RegistryLock lock;
        if (g_plugin.closing) {
            return pass;
        }
        changed = discoverBoards(retired, &pass);
        if (changed) {
            saveConfiguration();
        }
    }
    // On the loop thread, without the lock: see the header.
    retired.clear();
    tellOpenFailures();  // their holder search must not hold up host orders
    if (changed) {
        startBoards();
    }
    return pass;
}

}  // namespace korvel
