/*
 * Moves board settings between XML documents and the registered boards. Loading finds the device
 * list with this module's ID, hands each numbered element to its board or to a new placeholder,
 * and then saves. Saving asks the boards for their elements afresh, so the host and the disk get
 * what the boards now hold, not a copy of the input. Output states are captured before an element
 * is applied and settled afterwards, because a changed polarity alters what a level means.
 */
#include "host/configuration.h"

#include <cerrno>
#include <string>

#include "base/errno_text.h"
#include "base/file_ops.h"
#include "base/file_replace.h"
#include "board/board_documents.h"
#include "board/module_id.h"
#include "board/timestamp.h"
#include "board/xml_safe_text.h"
#include "device/io_type.h"
#include "host/host_records.h"
#include "host/host_service.h"
#include "xmlsave/safe_save.h"

namespace korvel {
namespace {

constexpr int kWatchdogTimeout = 35;  // seconds, as kickWatchdogs gives them

// The parent's tree owns the new element, so the returned pointer must not be deleted and dies
// with the tree.
TiXmlElement* appendElement(TiXmlNode& parent, const char* name) {
    return parent.LinkEndChild(new TiXmlElement(name))->ToElement();
}

// The first list with the right ID wins; one whose ID is absent or not a number is passed over.
const TiXmlElement* ourDevices(const TiXmlElement& root) {
    for (const TiXmlElement* devices = root.FirstChildElement("Devices"); devices != nullptr;
         devices = devices->NextSiblingElement("Devices")) {
        int id = 0;
        if (devices->QueryIntAttribute("ID", &id) == TIXML_SUCCESS &&
            static_cast<uint32_t>(id) == kModuleId) {
            return devices;
        }
    }
    return nullptr;
}

// A number without a board is ignored unless placeholders are wanted. If a number comes twice
// then, the second element is applied to the placeholder the first one made.
void applyElement(int32_t number, const TiXmlElement& element, bool makePlaceholders)
    REQUIRES(g_plugin.registryMutex) {
    CTriggerBoard* board = findBoard(number);
    if (board != nullptr) {
        // At Open the boards were just opened, with korvel.xml's polarity still to come:
        // the levels they have were set under it. Later documents change a polarity the
        // way a running board takes it.
        const KeptOutputs kept = makePlaceholders ? outputLevels(*board) : KeptOutputs();
        // The levels must be read before this call, since they are worked out with the polarity it
        // may replace.
        board->applyConfig(element);
        if (!board->isPlaceholder()) {
            settleOutputs(*board, number, kept);
        }
    } else if (makePlaceholders) {
        g_plugin.boards[number] = makePlaceholderBoard(element);
    }
}

void appendWatchdog(TiXmlElement& watchdogs, CTriggerBoard& board) {
    const bool hasWatchdog = board.getCount(IoWatchdog) != 0;
    // A board with PoE status but no watchdog is still listed, with Enabled 0.
    if (board.isFailed() || (!hasWatchdog && board.getCount(IoPoeStatus) == 0)) {
        return;
    }
    TiXmlElement* watchdog = appendElement(watchdogs, "Watchdog");
    watchdog->SetAttribute("Source", xmlSafeText(board.getName()));
    watchdog->SetAttribute("Enabled", hasWatchdog ? 1 : 0);
    watchdog->SetAttribute("Timeout", kWatchdogTimeout);
}

}  // namespace

// A level is the logical value XOR the normal state. With value 1 and normal state 1 the level is
// 0; if the new element sets the normal state to 0, settleOutputs writes 0 ^ 0 = 0 and the level
// stays 0.
KeptOutputs outputLevels(CTriggerBoard& board) {
    KeptOutputs kept;
    const uint32_t count = board.getCount(IoOutputs);
    for (uint32_t i = 0; i < count; ++i) {
        kept.values.push_back(board.getValue(IoOutputs, i) ^ board.getNormalState(IoOutputs, i));
    }
    return kept;
}

KeptOutputs outputValues(CTriggerBoard& board) {
    KeptOutputs kept;
    // Tells settleOutputs to write the values back without the XOR, so a new polarity changes the
    // level and not the logical value.
    kept.logical = true;
    const uint32_t count = board.getCount(IoOutputs);
    for (uint32_t i = 0; i < count; ++i) {
        kept.values.push_back(board.getValue(IoOutputs, i));
    }
    return kept;
}

void settleOutputs(CTriggerBoard& board, int32_t number, const KeptOutputs& kept) {
    // A hold whose release time has passed while the board was away is as good as gone:
    // the next release step takes it.
    int32_t seconds = 0;
    int32_t milliseconds = 0;
    // Read once, so that all outputs are judged against the same moment.
    getTimestamp(seconds, milliseconds);
    const uint32_t count = board.getCount(IoOutputs);
    for (uint32_t i = 0; i < count; ++i) {
        const auto index = static_cast<int32_t>(i);
        // Holds come before kept values: an output they have named ignores `kept`, even when its
        // hold is over.
        if (g_plugin.actions.wasNamed(number, index)) {
            const bool held = g_plugin.actions.isHeldAt(number, index, seconds, milliseconds);
            board.setValue(IoOutputs, i, held ? 1 : 0);
        } else if (i < kept.values.size()) {
            const int32_t value = kept.values[i];
            board.setValue(IoOutputs, i,
                           kept.logical ? value : value ^ board.getNormalState(IoOutputs, i));
        }
    }
}

void registerModule() {
    std::unique_ptr<TiXmlDocument> document = newHostDocument();
    TiXmlElement* kalo = appendElement(*document, "Kalo");
    kalo->SetAttribute("Delta", 0);
    TiXmlElement* module = appendElement(*appendElement(*kalo, "Modules"), "Module");
    module->SetAttribute("Name", "Korvel");
    module->SetAttribute("ID", static_cast<int>(kModuleId));
    module->SetAttribute("Version", kPluginVersion);
    // Sent before any lock is taken, so outside every outbox: a callback that throws here
    // must not end Open.
    postDocumentOrDrop(printDocument(*document), kServiceConfig);
}

std::unique_ptr<TiXmlDocument> readConfigurationFile() {
    auto document = std::make_unique<TiXmlDocument>();
    LoadFailure failure;
    // An empty path means there is no failed file to keep or report.
    if (loadFileWithBackup(*document, kConfigFileName, &failure) || failure.path.empty()) {
        return document;
    }
    // Open saves the defaults over it next; the host's author may want it back.
    const std::string bad = std::string(kConfigFileName) + ".bad";
    std::string kept;
    if (failure.unreadable) {
        // Not read (out of reach, no file, or too large), so it is moved aside whole.
        if (fileOps().rename(failure.path.c_str(), bad.c_str()) == 0) {
            kept = "; kept it as " + bad;
        } else {
            // Taken before the strings are built, as their allocations may change errno.
            const int error = errno;
            kept = "; cannot keep it as " + bad + ": rename error " + errnoWords(error);
        }
    } else if (!failure.text.empty()) {
        // An empty file holds nothing worth replacing an older copy with.
        std::string keepFailure;
        kept = replaceFileContents(bad, failure.text, &keepFailure)
                   ? "; kept it as " + bad
                   : "; cannot keep it as " + bad + ": " + keepFailure;
    }
    // For an empty file `kept` is empty too, and the line then mentions no copy.
    logMessage(75, "Korvel: cannot load %s: %s%s; the boards start with default settings",
               failure.path.c_str(), failure.error.c_str(), kept.c_str());
    return document;
}

void loadConfiguration(const TiXmlDocument& document, bool makePlaceholders) {
    const TiXmlElement* root = document.FirstChildElement();
    const TiXmlElement* devices = root != nullptr ? ourDevices(*root) : nullptr;
    if (devices == nullptr) {
        // At Open the file is written even when the document has no list for this module.
        if (makePlaceholders) {
            saveConfiguration();
        }
        return;
    }
    for (const TiXmlElement* device = devices->FirstChildElement("Device"); device != nullptr;
         device = device->NextSiblingElement("Device")) {
        int number = 0;
        if (device->QueryIntAttribute("Number", &number) == TIXML_SUCCESS) {
            applyElement(number, *device, makePlaceholders);
        }
    }
    // Saved once after the loop, so one document covers all the changes.
    saveConfiguration();
}

void saveConfiguration() {
    std::unique_ptr<TiXmlDocument> document = newHostDocument();
    TiXmlElement* kalo = appendElement(*document, "Kalo");
    kalo->SetAttribute("Delta", 0);
    TiXmlElement* devices = appendElement(*kalo, "Devices");
    devices->SetAttribute("ID", static_cast<int>(kModuleId));
    TiXmlElement* watchdogs = appendElement(*kalo, "Watchdogs");
    watchdogs->SetAttribute("ID", static_cast<int>(kModuleId));
    for (auto& entry : g_plugin.boards) {
        CTriggerBoard& board = *entry.second;
        std::unique_ptr<TiXmlElement> element = board.buildConfigElement();
        if (element != nullptr) {
            // The list takes ownership here, hence the release.
            devices->LinkEndChild(element.release());
        } else {
            // The board is left out of the device list, but may still get its watchdog entry
            // below.
            logMessage(50, "Cannot write config for usbdio device");
        }
        appendWatchdog(*watchdogs, board);
    }
    // The host gets the document before the write, so a failed write does not keep it from the
    // host.
    postDocument(printDocument(*document), kServiceConfig);
    std::string error;
    if (!saveFileSafely(*document, kConfigFileName, &error)) {
        logMessage(75, "Korvel: cannot save %s: %s", kConfigFileName, error.c_str());
    }
}

}  // namespace korvel
