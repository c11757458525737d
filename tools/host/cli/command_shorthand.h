// The common host orders in short form, built into the host command documents a server
// would send: "output BOARD N on|off [for SECONDS] [action A]", "poll", "reset BOARD PORT".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::host {

struct ShorthandError final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The documents for `words` (the order's name first), in sending order; `now` is the
// wall clock in seconds. Empty when the first word names no shorthand; throws
// ShorthandError for a shorthand with wrong arguments.
std::vector<std::string> buildShorthand(const std::vector<std::string>& words, int64_t now);

}  // namespace korvel::host
