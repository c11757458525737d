// How long a storm test runs: KORVEL_STORM_SECONDS when set, else 60 s under TSan, the race
// detector storms are for, else the test's own short run.
#pragma once

#include <cstdlib>

namespace korvel::test {

inline int stormSeconds(int otherwise) {
    if (const char* text = std::getenv("KORVEL_STORM_SECONDS");
        text != nullptr && std::atoi(text) > 0) {
        return std::atoi(text);
    }
#if defined(__SANITIZE_THREAD__)
    return 60;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return 60;
#endif
#endif
    return otherwise;
}

}  // namespace korvel::test
