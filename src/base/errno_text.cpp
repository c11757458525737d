#include "base/errno_text.h"

#include <cstring>

namespace korvel {

std::string errnoMeaning(int error) {
    char buffer[128];
    // The GNU strerror_r, which may hand back a static text instead of filling buffer;
    // unlike strerror it is safe on any thread.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string errnoWords(int error) {
    return std::to_string(error) + " (" + errnoMeaning(error) + ")";
}

}  // namespace korvel
