// Shared by the tests that drive the built korvel.so through the host stand-in.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "plugin_host.h"
#include "records.h"
#include "service_recorder.h"
#include "support/temp_dir.h"

namespace korvel::host::testing {

using namespace std::chrono_literals;

// Word and byte fields a call wrote into its output record.
struct Written {
    std::vector<std::pair<size_t, uint32_t>> words;
    std::vector<std::pair<size_t, uint8_t>> bytes;
};

// The buffer as it was before the call, with `written` applied: what the call must
// have left behind, untouched bytes included.
inline RecordBuffer expectedAfter(const RecordBuffer& before, const Written& written) {
    RecordBuffer expected = before;
    for (const auto& [offset, value] : written.words) {
        expected.setWord(offset, value);
    }
    for (const auto& [offset, value] : written.bytes) {
        expected.setByte(offset, value);
    }
    return expected;
}

// The output record holds exactly these writes; the input record is unchanged.
inline void expectWrites(const CallResult& result, const Written& written) {
    const RecordBuffer expected = expectedAfter(result.before.output, written);
    EXPECT_EQ(differingOffsets(expected, result.after.output), "")
        << "output bytes that differ from the expected record";
    EXPECT_EQ(differingOffsets(result.before.input, result.after.input), "")
        << "input bytes the plug-in changed";
    EXPECT_EQ(result.returned, 0);
}

// The clock readings of a document replaced by "*": the rest compares exactly.
inline std::string withoutTimes(const std::string& text) {
    static const std::regex times("(Time|Milliseconds|MilliSeconds)=\"[0-9]+\"");
    return std::regex_replace(text, times, "$1=\"*\"");
}

// The documents sent under a service so far, times replaced.
inline std::vector<std::string> documentTexts(const HostServiceRecorder& recorder,
                                              uint32_t service) {
    std::vector<std::string> texts;
    for (const HostRequestRecord& r : recorder.documents()) {
        if (r.service == service) {
            texts.push_back(withoutTimes(r.data));
        }
    }
    return texts;
}

// The module announcement, the first document Open sends.
inline constexpr const char* kModuleDocument =
    "<?xml ?><Kalo Delta=\"0\"><Modules><Module Name=\"Korvel\" ID=\"4390912\" "
    "Version=\"20.12.8.0\" /></Modules></Kalo>";

// This module's board list around `devices`: a host command, or korvel.xml as a run
// leaves it.
inline std::string devicesDocument(const std::string& devices) {
    return "<Kalo><Devices ID=\"4390912\">" + devices + "</Devices></Kalo>";
}

// A host command with one output order.
inline std::string outputOrder(int device, int output, int alarm, int action, int64_t time,
                               int ms) {
    return devicesDocument("<Device Number=\"" + std::to_string(device) +
                           "\"><Trigger><Output Number=\"" + std::to_string(output) + "\" Time=\"" +
                           std::to_string(time) + "\" Milliseconds=\"" + std::to_string(ms) +
                           "\" Alarm=\"" + std::to_string(alarm) + "\" Action=\"" +
                           std::to_string(action) + "\"/></Trigger></Device>");
}

// The document the host gets back for an output order: its times as ordered, or "*" where
// they were replaced (withoutTimes).
inline std::string outputDocument(int device, int output, int alarm, const std::string& time = "*",
                                  const std::string& ms = "*") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Kalo><Devices ID=\"4390912\">"
           "<Device Number=\"" +
           std::to_string(device) + "\"><Trigger><Output Number=\"" + std::to_string(output) +
           "\" Alarm=\"" + std::to_string(alarm) + "\" Time=\"" + time + "\" Milliseconds=\"" + ms +
           "\"/></Trigger></Device></Devices></Kalo>";
}

// The event document of one input change, its times replaced.
inline std::string inputEventDocument(int device, int input, int alarm) {
    return "<?xml ?><Kalo><Devices ID=\"4390912\"><Device Number=\"" + std::to_string(device) +
           "\"><Trigger><Input Number=\"" + std::to_string(input) + "\" Alarm=\"" +
           std::to_string(alarm) +
           "\" Time=\"*\" Milliseconds=\"*\" /></Trigger></Device></Devices></Kalo>";
}

// The seconds of the first Time in a document.
inline int64_t timeIn(const std::string& document) {
    return std::stoll(document.substr(document.find("Time=\"") + 6, 10));
}

// Wall-clock seconds: the host's time base of output orders.
inline int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

inline std::vector<std::string> logTexts(const HostServiceRecorder& recorder) {
    std::vector<std::string> texts;
    for (const HostRequestRecord& line : recorder.logLines()) {
        texts.push_back(line.text());
    }
    return texts;
}

// Runs the test in a fresh working directory, where the plug-in keeps korvel.xml (and
// korvel-sim.so its board INI file); the old one is restored at the end.
class InTempWorkingDirectory {
  public:
    InTempWorkingDirectory() : previous_(currentDirectory()) {
        if (::chdir(dir_.path().c_str()) != 0) {
            ADD_FAILURE() << "cannot enter " << dir_.path();
        }
    }
    ~InTempWorkingDirectory() {
        if (::chdir(previous_.c_str()) != 0) {
            ADD_FAILURE() << "cannot go back to " << previous_;
        }
    }
    InTempWorkingDirectory(const InTempWorkingDirectory&) = delete;
    InTempWorkingDirectory& operator=(const InTempWorkingDirectory&) = delete;

    const korvel::test::TempDir& dir() const { return dir_; }

  private:
    static std::string currentDirectory() {
        std::vector<char> buffer(4096);
        return ::getcwd(buffer.data(), buffer.size()) != nullptr ? buffer.data() : ".";
    }

    korvel::test::TempDir dir_;
    std::string previous_;
};

// A fresh korvel.so per test: loaded, not yet called, in its own working directory.
class PluginTest : public ::testing::Test {
  protected:
    PluginTest() : PluginTest(KORVEL_PLUGIN_PATH) {}
    explicit PluginTest(const std::string& path)
        : pluginPath_(path), host_(std::make_unique<PluginHost>(path, recorder_)) {}

    const std::string pluginPath_;
    InTempWorkingDirectory workDir_;

    // Load and Open, then IOCTL code 1 and Read on their own threads.
    void startLikeServer() {
        host_->load();
        host_->open();
        host_->startEventLoop();
        host_->startRead();
    }

    // As a server started again: a fresh stand-in of the same plug-in, the old one gone
    // (unloaded if it was loaded) and the recorder emptied.
    void replaceHost() {
        host_.reset();
        recorder_.clear();
        host_ = std::make_unique<PluginHost>(pluginPath_, recorder_);
    }

    HostServiceRecorder recorder_;
    std::unique_ptr<PluginHost> host_;
};

// A PluginTest that reads the host's records in their order: each wait looks from `from_`
// on and moves it past what it found. A wait without a limit has the fixture's patience.
class WaitingPluginTest : public PluginTest {
  protected:
    using Limit = std::optional<std::chrono::milliseconds>;

    WaitingPluginTest(const std::string& path, std::chrono::milliseconds patience)
        : PluginTest(path), patience_(patience) {}

    bool waitFor(const std::function<bool(const HostRequestRecord&)>& match,
                 HostRequestRecord* found = nullptr, Limit limit = {}) {
        HostRequestRecord record;
        if (!recorder_.waitForRecord(from_, match, limit.value_or(patience_), &record)) {
            return false;
        }
        from_ = record.sequence + 1;
        if (found != nullptr) {
            *found = record;
        }
        return true;
    }
    // A document whose text (times replaced) holds `part`.
    bool waitForDocument(const std::string& part, HostRequestRecord* found = nullptr,
                         Limit limit = {}) {
        return waitFor(
            [&part](const HostRequestRecord& r) {
                return r.isDocument() && withoutTimes(r.data).find(part) != std::string::npos;
            },
            found, limit);
    }
    bool waitForLog(const std::string& part, Limit limit = {}) {
        return waitFor(
            [&part](const HostRequestRecord& r) {
                return r.isLogText() && r.text().find(part) != std::string::npos;
            },
            nullptr, limit);
    }
    // Later waits look only at what arrives from now on.
    void skipToNow() { from_ = recorder_.nextSequence(); }

    // A fresh stand-in (replaceHost) whose waits look from its first record.
    void restartHost() {
        replaceHost();
        from_ = 0;
    }

    // Documents of a service so far, times replaced.
    std::vector<std::string> documentTexts(uint32_t service) const {
        return testing::documentTexts(recorder_, service);
    }

    uint64_t from_ = 0;

  private:
    const std::chrono::milliseconds patience_;
};

}  // namespace korvel::host::testing
