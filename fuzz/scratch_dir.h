// A fresh directory on tmpfs for a fuzzer's files, removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace korvel::fuzz {

// Once per process: the files it holds are written on every input.
inline std::string makeScratchDir() {
    static char dir[] = "/dev/shm/korvel-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        abort();
    }
    atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    return dir;
}

}  // namespace korvel::fuzz
