// The plug-in's single event loop. The host lends it a thread through IOCTL code 1.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "host/plugin_state.h"

namespace korvel {

// A new loop; destroyEventLoop must have removed any loop held before.
void createEventLoop();

// Runs the loop on the calling thread until it is stopped. A handler that throws is
// logged and the loop goes on; without a loop it returns at once. One thread at a time:
// a second caller while the loop runs is logged and returns at once.
void runEventLoop();

// Makes runEventLoop return; work still queued does not run. Without a loop: nothing.
void stopEventLoop();

// Stops the loop and waits until no thread runs it any more.
void haltEventLoop();

// True on the loop's own thread, or when no thread runs the loop.
bool onEventLoopOrHalted();

// Halts the loop, then destroys it;
// pending waits are discarded without running their handlers (Unload).
void destroyEventLoop();

// Queues work on the loop; dropped when there is no loop.
template <typename Work>
void postToEventLoop(Work&& work) {
    boost::asio::io_context* loop = g_plugin.loop.get();
    if (loop != nullptr) {
        boost::asio::post(*loop, std::forward<Work>(work));
    }
}

}  // namespace korvel
