// The host's orders for the outputs of a board and the release of expired holds.
#include <exception>
#include <memory>

#include <boost/asio/post.hpp>

#include "base/log_sink.h"
#include "board/trigger_board.h"
#include "device/io_type.h"
#include "link/result_code.h"

namespace korvel {

void CTriggerBoard::applyOutputAction(TriggerEvent event) {
    // Runs as posted work on the loop: nothing may escape into the host's thread.
    try {
        const bool firstHold = actions_.applyAction(event);
        if (!event.alarm) {
            // Only an order that lets go sets a release time. One with alarm gives its hold
            // none, so no release comes sooner: the timer, and the loop that runs it, are
            // left alone (a wait it ends early finds nothing due and waits again).
            releaseTimeChanged();
        }
        if (!firstHold) {
            return;  // already held, or an order that only sets a release time
        }
        // Only an order with alarm gives a first hold: the output goes on. A point the
        // board does not have answers -7; the order is still reported.
        setValue(IoOutputs, static_cast<uint32_t>(event.index), event.alarm);
        sendDocument(buildTriggerEventXml(event));
    } catch (const std::exception& e) {
        logLine(75, "Output order for board %s failed: %s", getName().c_str(), e.what());
    } catch (...) {
        logLine(75, "Output order for board %s failed", getName().c_str());
    }
}

void CTriggerBoard::releaseTimeChanged() {
    // The timer is the loop's; an order applied on a host's thread has it looked at there.
    if (loop_.get_executor().running_in_this_thread()) {
        scheduleRelease();
        return;
    }
    std::weak_ptr<int> alive = aliveToken_;
    boost::asio::post(loop_, [this, alive] {
        if (!alive.expired()) {
            scheduleRelease();
        }
    });
}

void CTriggerBoard::releaseOutputs(int32_t seconds, int32_t milliseconds) {
    const std::optional<int32_t> number = getRegistryNumber();
    if (!number) {
        return;
    }
    // A board that is not open has an empty IO table: the outputs its holds name are
    // reported all the same, so that the host learns of each release at its time.
    uint32_t count = getCount(IoOutputs);
    const int32_t status = getStatus();
    if (count == 0 && status != NoError && status != ThreadStopped) {
        count = actions_.outputLimit(*number);
    }
    const std::vector<TriggerEvent> released =
        actions_.takeReleasedOutputs(*number, count, seconds, milliseconds);
    for (const TriggerEvent& event : released) {
        setValue(IoOutputs, static_cast<uint32_t>(event.index), 0);
        sendDocument(buildTriggerEventXml(event));
    }
}

void CTriggerBoard::sendDocument(const std::string& text) {
    if (!sink_) {
        return;
    }
    try {
        sink_(text, kEventService);
    } catch (const std::exception& e) {
        logLine(50, "Sending a document of board %s failed: %s", getName().c_str(), e.what());
    } catch (...) {
        logLine(50, "Sending a document of board %s failed", getName().c_str());
    }
}

}  // namespace korvel
