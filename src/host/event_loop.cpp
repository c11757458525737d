#include "host/event_loop.h"

#include <exception>

#include <boost/asio/executor_work_guard.hpp>

#include "host/host_service.h"

namespace korvel {
namespace {

// Registers a run so that destroyEventLoop can wait for it; null when there is no loop.
boost::asio::io_context* enterRun() {
    PluginState& state = pluginState();
    std::lock_guard<std::mutex> lock(state.loopRunMutex);
    if (state.loop == nullptr) {
        return nullptr;
    }
    ++state.activeRuns;
    return state.loop.get();
}

void leaveRun() {
    PluginState& state = pluginState();
    {
        std::lock_guard<std::mutex> lock(state.loopRunMutex);
        --state.activeRuns;
    }
    state.loopRunDone.notify_all();
}

struct RunRegistration {
    ~RunRegistration() { leaveRun(); }
};

// One run until stopped; false when a handler threw and the loop must be run again.
bool runOnce(boost::asio::io_context& loop) {
    try {
        boost::system::error_code error;
        loop.run(error);
        if (error) {
            logMessage(50, "IO Service run error: %s", error.message().c_str());
        }
        return true;
    } catch (const std::exception& e) {
        logMessage(75, "Korvel: event loop handler failed: %s", e.what());
    } catch (...) {
        logMessage(75, "Korvel: event loop handler failed: unknown exception");
    }
    return false;
}

}  // namespace

void createEventLoop() {
    PluginState& state = pluginState();
    std::lock_guard<std::mutex> lock(state.loopRunMutex);
    state.loop = std::make_unique<boost::asio::io_context>();
}

void runEventLoop() {
    boost::asio::io_context* loop = enterRun();
    if (loop == nullptr) {
        return;
    }
    RunRegistration registration;
    auto guard = boost::asio::make_work_guard(*loop);
    while (!runOnce(*loop)) {
    }
}

void stopEventLoop() {
    boost::asio::io_context* loop = pluginState().loop.get();
    if (loop != nullptr) {
        loop->stop();
    }
}

namespace {

// Caller holds loopRunMutex through `lock`; the loop exists.
void haltLocked(PluginState& state, std::unique_lock<std::mutex>& lock) {
    state.loop->stop();
    state.loopRunDone.wait(lock, [&state] { return state.activeRuns == 0; });
}

}  // namespace

void haltEventLoop() {
    PluginState& state = pluginState();
    std::unique_lock<std::mutex> lock(state.loopRunMutex);
    if (state.loop != nullptr) {
        haltLocked(state, lock);
    }
}

void destroyEventLoop() {
    PluginState& state = pluginState();
    std::unique_lock<std::mutex> lock(state.loopRunMutex);
    if (state.loop == nullptr) {
        return;
    }
    // A host that unloads without Close, or before IOCTL code 1 has returned, must not
    // have its thread running inside a destroyed loop.
    haltLocked(state, lock);
    state.loop.reset();
}

}  // namespace korvel
