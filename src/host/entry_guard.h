// Keeps exceptions inside the plug-in: one leaving an exported C function would end the
// host process.
#pragma once

#include <cxxabi.h>

#include <exception>

#include "host/host_service.h"

namespace korvel {

// Runs body; an exception is logged at level 75 under the entry point's name and dropped.
// True when body completed. A thread cancellation passes through, as it must.
template <typename Body>
bool guardedEntry(const char* entry, Body&& body) {
    try {
        body();
        return true;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        logMessage(75, "Korvel: %s failed: %s", entry, e.what());
    } catch (...) {
        logMessage(75, "Korvel: %s failed: unknown exception", entry);
    }
    return false;
}

}  // namespace korvel
