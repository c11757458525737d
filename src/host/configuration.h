// The configuration document "korvel.xml" (working directory of the host process): the
// boards' configuration elements and which boards have a watchdog; shown to the host as
// well. Also the module registration document that announces the plug-in.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <tinyxml.h>

#include "base/thread_annotations.h"
#include "host/board_registry.h"
#include "host/plugin_state.h"

namespace korvel {

constexpr const char* kConfigFileName = "korvel.xml";
constexpr const char* kPluginVersion = "20.12.8.0";

// Sends the module registration document (service 256); a host that throws loses it.
void registerModule();

// The document of korvel.xml (or its backup); empty when there is none or neither loads.
// A file that exists but does not load (a parse error, nested too deep, or unreadable) is
// first kept as korvel.xml.bad, replacing an older one, since the next save overwrites
// it; one level-75 line names the file, the parser's error and the copy.
std::unique_ptr<TiXmlDocument> readConfigurationFile();

// Applies the configuration elements of the "Devices" with the module identifier to the
// registered boards; with makePlaceholders, a "Device" of a number no board has becomes a
// placeholder. Then saves, except when makePlaceholders is clear and the document had no
// such "Devices".
void loadConfiguration(const TiXmlDocument& document, bool makePlaceholders)
    REQUIRES(g_plugin.registryMutex);

// Builds the configuration document from the registered boards, sends it to the host
// (service 256) and writes korvel.xml; a failed write is logged at level 75.
void saveConfiguration() REQUIRES(g_plugin.registryMutex);

// What the outputs of a board that no hold of this Load has named are to show once a
// configuration element has been applied: the levels the board reported at its open (the
// element's polarity then tells what they mean: the board keeps its outputs), or the
// logical values the plug-in had for them before the board was opened again (a polarity
// handed over meanwhile then reaches the board, as on a running board). Empty: they stay
// as they are.
struct KeptOutputs {
    bool logical = false;         // values are logical values, else levels
    std::vector<int32_t> values;  // by output index
};
// The levels, or the logical values, of the board's outputs as they are now.
KeptOutputs outputLevels(CTriggerBoard& board);
KeptOutputs outputValues(CTriggerBoard& board);

// After a configuration element has been applied to an attached board: every output a
// hold of this Load has named takes the value the holds give it (1 while held by a hold
// whose release time has not come, else 0: it may have been released while the board was
// away), whatever polarity the element brought; the others show what `kept` says.
void settleOutputs(CTriggerBoard& board, int32_t number, const KeptOutputs& kept);

}  // namespace korvel
