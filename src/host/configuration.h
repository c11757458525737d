// The configuration document "korvel.xml" (working directory of the host process): the
// boards' configuration elements and which boards have a watchdog; shown to the host as
// well. Also the module registration document that announces the plug-in.
#pragma once

#include <memory>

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

// After a configuration element has been applied to an attached board: every output
// takes the value the host's holds give it (1 while held by a hold whose release time has
// not come, else 0), whatever polarity the element brought.
void settleOutputs(CTriggerBoard& board, int32_t number);

}  // namespace korvel
