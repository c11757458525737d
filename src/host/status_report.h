// The status report document: one status element per registered board whose report is
// due, in ascending board number; nothing is sent when no board contributes.
#pragma once

#include "base/thread_annotations.h"
#include "host/plugin_state.h"

namespace korvel {

void sendStatusReport() REQUIRES(g_plugin.registryMutex);

// A poll: every working board is due, then the report.
void requestFullReport() REQUIRES(g_plugin.registryMutex);

}  // namespace korvel
