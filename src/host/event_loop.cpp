#include "host/event_loop.h"

#include <exception>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>

#include "host/host_service.h"
#include "host/registry_lock.h"

namespace korvel {
namespace {

// Registers the one run; null when there is no loop or another thread runs it already.
boost::asio::io_context* enterRun() {
    MutexLock lock(g_plugin.loopRunMutex);
    if (g_plugin.loop == nullptr) {
        return nullptr;
    }
    if (g_plugin.activeRuns != 0) {
        lock.unlock();
        logMessage(50, "Korvel: the event loop runs on another thread already");
        return nullptr;
    }
    ++g_plugin.activeRuns;
    return g_plugin.loop.get();
}

void leaveRun() {
    {
        MutexLock lock(g_plugin.loopRunMutex);
        --g_plugin.activeRuns;
    }
    g_plugin.loopRunDone.notifyAll();
}

struct RunRegistration {
    RunRegistration() = default;
    RunRegistration(const RunRegistration&) = delete;
    RunRegistration& operator=(const RunRegistration&) = delete;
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

// Caller holds loopRunMutex through `lock`; the loop exists.
void haltLocked(MutexLock& lock) REQUIRES(g_plugin.loopRunMutex) {
    g_plugin.loop->stop();
    while (g_plugin.activeRuns != 0) {
        g_plugin.loopRunDone.wait(lock);
    }
}

}  // namespace

void createEventLoop() {
    MutexLock lock(g_plugin.loopRunMutex);
    g_plugin.loop = std::make_unique<boost::asio::io_context>();
    // A host's Write applies output orders on its own thread under the registry lock
    // when it can (event_channel.cpp); the boards' release steps take the same lock.
    g_plugin.actions.setStepGuard([](const std::function<void()>& step) {
        RegistryLock registry;
        if (!g_plugin.closing) {
            step();
        }
    });
}

void runEventLoop() {
    boost::asio::io_context* loop = enterRun();
    if (loop == nullptr) {
        return;
    }
    RunRegistration registration;
    auto guard = boost::asio::make_work_guard(*loop);
    while (!loop->stopped() && !runOnce(*loop)) {
    }
}

void stopEventLoop() {
    boost::asio::io_context* loop = g_plugin.loop.get();
    if (loop != nullptr) {
        loop->stop();
    }
}

void haltEventLoop() {
    MutexLock lock(g_plugin.loopRunMutex);
    if (g_plugin.loop != nullptr) {
        haltLocked(lock);
    }
}

bool onEventLoopOrHalted() {
    MutexLock lock(g_plugin.loopRunMutex);
    return g_plugin.loop == nullptr || g_plugin.activeRuns == 0 ||
           g_plugin.loop->get_executor().running_in_this_thread();
}

void destroyEventLoop() {
    MutexLock lock(g_plugin.loopRunMutex);
    if (g_plugin.loop == nullptr) {
        return;
    }
    // A host that unloads without Close, or before IOCTL code 1 has returned, must not
    // have its thread running inside a destroyed loop.
    haltLocked(lock);
    g_plugin.loop.reset();
}

}  // namespace korvel
