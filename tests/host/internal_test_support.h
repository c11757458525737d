// Shared by the *_internal_test files: they link the plug-in's objects and reach what no
// host record does. The exported functions are called directly.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host/exports.h"
#include "records.h"
#include "service_recorder.h"

namespace korvel::testing {

using namespace std::chrono_literals;
using host::HostRequestRecord;
using host::HostServiceRecorder;
using host::Records;

// Loaded with the recorder as the host; unloaded at the end.
class LoadedPluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Records records;
        records.input.setPointer(12,
                                 reinterpret_cast<const void*>(HostServiceRecorder::callback()));
        Load(records.input.data(), records.output.data());
        recorder_.clear();
    }
    void TearDown() override {
        Records records;
        Close(records.input.data(), records.output.data());
        Unload(records.input.data(), records.output.data());
    }

    std::vector<std::string> logTexts() const {
        std::vector<std::string> texts;
        for (const HostRequestRecord& line : recorder_.logLines()) {
            texts.push_back(line.text());
        }
        return texts;
    }

    HostServiceRecorder recorder_;
};

}  // namespace korvel::testing
