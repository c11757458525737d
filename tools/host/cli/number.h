// Numbers in korvel-host's options and commands: the whole text, in range, or refused with
// what was wanted and what was given.
#pragma once

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace korvel::host {

struct NumberError final : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The number in `text` when all of it is one (integers also in 0x hex; reals finite) and it
// lies in [min, max]; none otherwise.
template <class T>
std::optional<T> tryParseNumber(const std::string& text, T min = std::numeric_limits<T>::lowest(),
                                T max = std::numeric_limits<T>::max()) {
    static_assert(std::is_arithmetic_v<T> && sizeof(T) <= sizeof(long long),
                  "a number type that long long or double holds");
    // strtol and strtod skip leading blanks; a number given here has none.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) != 0) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    if constexpr (std::is_floating_point_v<T>) {
        const double value = std::strtod(text.c_str(), &end);
        if (*end != '\0' || errno != 0 || !std::isfinite(value) || value < min || value > max) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    } else {
        static_assert(std::is_signed_v<T> || sizeof(T) < sizeof(long long),
                      "unsigned values up to the range of long long");
        const long long value = std::strtoll(text.c_str(), &end, 0);
        if (*end != '\0' || errno != 0 || value < static_cast<long long>(min) ||
            value > static_cast<long long>(max)) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    }
}

// As tryParseNumber, but throws NumberError "WHAT wanted, not "TEXT"". `what` says what
// was expected, range included ("seconds (0 or more)").
template <class T>
T parseNumber(const std::string& text, const std::string& what,
              T min = std::numeric_limits<T>::lowest(), T max = std::numeric_limits<T>::max()) {
    const std::optional<T> value = tryParseNumber<T>(text, min, max);
    if (!value) {
        throw NumberError(what + " wanted, not \"" + text + "\"");
    }
    return *value;
}

}  // namespace korvel::host
