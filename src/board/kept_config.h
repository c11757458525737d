// The configuration element a board keeps for the time its device is not open, and what
// a configuration element handed over meanwhile does to it: the board has no IO points
// then to take the settings, but they must not be lost, neither from korvel.xml nor for
// the board's next open, which applies the kept element.
#pragma once

#include <tinyxml.h>

namespace korvel {

// Applies the names and polarities of `config` to `kept` by the rules of a board's
// applyConfig, with the entries of `kept` in place of the board's points: an "Input",
// "Output" or "Port" changes the entry of `kept` with the same "Number", and none where
// `kept` has no such entry. Nothing changes when `config` has no "Trigger".
void applyToKeptConfig(TiXmlElement& kept, const TiXmlElement& config);

}  // namespace korvel
