// Records the lines the layers below the host log (base/log_sink.h) while alive.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log_sink.h"

namespace korvel::test {

// Installs a static function as the log sink and collects each line with its level in a
// function-local static store, guarded by a mutex because lines may come from several threads. The
// store is shared by all instances, so only one capture may be alive at a time: the end of either
// would remove the sink and empty the store for both. Readers get copies.
class LogCapture {
  public:
    using Line = std::pair<int32_t, std::string>;

    LogCapture() { setLogSink(&LogCapture::sink); }
    ~LogCapture() {
        // The sink goes first, so that later lines do not land in the emptied store and show up in
        // the next capture.
        setLogSink(nullptr);
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    // The lines that hold every one of the texts.
    std::vector<Line> matching(const std::vector<std::string>& texts) const {
        std::vector<Line> out;
        for (const Line& line : lines()) {
            // Starts true, so an empty list of texts matches every line.
            bool all = true;
            for (const std::string& text : texts) {
                all = all && line.second.find(text) != std::string::npos;
            }
            if (all) {
                out.push_back(line);
            }
        }
        return out;
    }

  private:
    static void sink(int32_t level, const char* text) {
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(level, text);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& store() {
        static std::vector<Line> lines;
        return lines;
    }
};

}  // namespace korvel::test
