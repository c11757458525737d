#include "host/plugin_state.h"

namespace korvel {

PluginState g_plugin;

}  // namespace korvel
