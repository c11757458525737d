#include "host/plugin_state.h"

namespace korvel {
namespace {
PluginState state;
}  // namespace

PluginState& pluginState() {
    return state;
}

}  // namespace korvel
