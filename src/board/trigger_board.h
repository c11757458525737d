// CTriggerBoard: one board as the host sees it. On top of the device it keeps the names
// of inputs, outputs and PoE ports, the flags that decide when the board is reported,
// the PoE fault mask, a timer on the plug-in's event loop that releases output holds at
// their release time, and, for a board that is configured but not attached (a
// placeholder), its configuration element.
//
// The board never calls into the host side. What it sends (output event documents) goes
// to the document sink given at construction; everything else is returned.
//
// Threads:
// - Event loop thread: the timer (startTimer, cancelTimer, onTimer), releaseOutputs,
//   updatePoeFault, setRegistryNumber once the timer runs. applyOutputAction runs on the
//   loop or a host thread, never at once with another order or a release step (the
//   action table's step guard). A board with a
//   timer is destroyed on the loop thread or once no thread runs the loop any more; a
//   wait whose handler is already queued then returns without touching the board.
// - The names, the saved and the last configuration element have no lock: the host side
//   uses initDefaultNames, applyConfig, buildConfigElement and writeStatusElement one at a
//   time (under the registry lock).
// - The failed and status-due flags, the last notice code and the PoE fault mask are
//   atomic: the API thread (through the host's event handler), the loop and host threads
//   use them.
// - The destructor stops and joins the API thread before any member of this class goes,
//   so a callback still running may use the board.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tinyxml.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "board/action_table.h"
#include "board/compact_xml.h"
#include "board/host_command.h"
#include "device/usb_dio_device.h"

namespace korvel {

class CTriggerBoard final : public UsbDioDevice {
  public:
    // Receives a document for the host and the service to send it with; may be called on
    // the event loop thread. Must not throw.
    using DocumentSink = std::function<void(const std::string& text, uint32_t service)>;

    // Service of status, event and output event documents.
    static constexpr uint32_t kEventService = 4;
    // Release times are wall-clock times, the timer waits on the steady clock: while a
    // release is pending a wait is never longer than this, so a step of the wall clock
    // delays a release by no more. With none pending the timer does not wait at all.
    static constexpr std::chrono::milliseconds kLongestWait{50};
    // After a release step that failed: the next try.
    static constexpr std::chrono::milliseconds kRetryWait{1000};
    // Microseconds since 1970 on the wall clock, the time base of release times.
    using WallClock = std::function<int64_t()>;

    // An attached board, not open yet. Its timer is not armed: startTimer, on the loop,
    // once the board is registered.
    CTriggerBoard(boost::asio::io_context& loop, ActionTable& actions, DocumentSink sink);
    // A placeholder: keeps a deep copy of the element (the caller keeps its own). Its
    // timer is never armed.
    CTriggerBoard(boost::asio::io_context& loop, ActionTable& actions, DocumentSink sink,
                  const TiXmlElement& config);
    // Cancels the timer, clears the event callback (waiting for a callback in progress),
    // closes the device (joining the API thread), then lets the members go. See Threads
    // above for where it may run; never under a lock the event callback takes.
    ~CTriggerBoard() override;

    // --- Names and the configuration element ---

    // "Input 1" .. per input, "Output 1" .. per output, "Port 1" .. per poe_status point.
    void initDefaultNames();
    // Every RAID LED point keeps its normal state and flashes 125 ms on, 125 ms off.
    void initRaidLeds();
    // Takes names and polarities from a configuration element. False, changing nothing,
    // when it has no "Trigger" child. Entries with bad numbers are ignored.
    bool applyConfig(const TiXmlElement& config);
    // A new "Device" configuration element owned by the caller: a copy of the saved one for
    // a placeholder; built from the board while it is open (status 0 or -100), and kept;
    // the last one kept while it is not; null when the board was never open (or the
    // element could not be built).
    std::unique_ptr<TiXmlElement> buildConfigElement();
    // "01-23-45-67-89-A8" from the last 12 characters of the board serial; empty for a
    // serial shorter than 12.
    std::string portMacAddress(int32_t port) const;

    // Shutting down: the placeholder's element goes; the board then yields the element
    // it last built while open, if any.
    void dropSavedConfig() { savedConfig_.reset(); }

    bool isPlaceholder() const { return savedConfig_ != nullptr; }
    // The placeholder's "Number" (0 when it has none or it is not an integer), otherwise
    // the INI index + 1.
    int32_t getBoardNumber() const;
    const std::vector<std::string>& getInputNames() const { return inputNames_; }
    const std::vector<std::string>& getOutputNames() const { return outputNames_; }
    const std::vector<std::string>& getPortNames() const { return portNames_; }

    // --- Status report ---

    // Writes the status element into the open element of `xml` when one is due (the due
    // flag is taken and cleared in one step), with "Number" = `number`, the number the
    // host knows the board by. False, writing nothing, when none is due, or when it could
    // not be written: it is then still due.
    bool writeStatusElement(CompactXml& xml, int32_t number);
    bool isFailed() const { return failed_.load() != 0; }
    bool isStatusDue() const { return statusDue_.load() != 0; }
    // The board's status goes into the next report.
    void setStatusDue() { statusDue_.store(1); }
    // A successful open: the board works; due when it had failed. True when it had failed.
    bool markWorking();
    // An error notice with this code: the board has failed; due when it was working. The
    // code's text is the reason reported while the device status itself is 0. True when it
    // was working.
    bool markFailed(int32_t code);
    // A board that opened but could not be registered under its number: failed, with
    // `reason` as its message until the next successful open; due when the reason is new.
    void markRefused(const std::string& reason);
    // A poll: due when working. True when it is now due.
    bool requestStatus();

    // --- Output actions (event loop thread) ---

    // The number the board is registered under, set by the host side; its holds are
    // filed and released under it, also while the device is not open (its INI index is
    // then -1). Until it is set, no hold of the board is released. Set it before the
    // timer starts, or on the loop thread.
    void setRegistryNumber(int32_t number);
    std::optional<int32_t> getRegistryNumber() const;

    // One host order for an output of this board: when it gives the output its first hold,
    // the output is switched on and an output event document is sent.
    void applyOutputAction(TriggerEvent event);
    // The release step at (seconds, milliseconds): switches off and reports each output
    // whose last hold has expired. onTimer runs it with the wall clock. A board that is
    // not open reports every output its released holds named.
    void releaseOutputs(int32_t seconds, int32_t milliseconds);

    // --- PoE supervision ---

    // The "Port" element of a PoE event for a port's status word, without the time.
    static std::unique_ptr<TiXmlElement> buildPortElement(int32_t port, int32_t statusWord);
    // Event loop thread: records the port's fault bit; the status becomes due when the
    // board's first fault arises or its last one clears.
    void updatePoeFault(int32_t port, int32_t statusWord);
    uint32_t getPoeFaultMask() const { return poeFaultMask_.load(); }
    // API thread only: the text its event documents are written into, kept from one
    // event to the next so that the thread does not allocate.
    std::string& eventText() { return eventText_; }

    // --- Board timer (event loop thread) ---

    // Starts the timer: it waits until the earliest release time of the board's holds,
    // and not at all while none has one. False, doing nothing, for a placeholder, a
    // running timer or one that was cancelled: a cancelled timer stays stopped.
    bool startTimer();
    // Stops the timer for good; a wait already pending or queued does nothing.
    void cancelTimer();
    bool isTimerRunning() const { return timerRunning_; }
    // True while a wait is pending; when it ends.
    bool isTimerWaiting() const { return timerWaiting_; }
    std::optional<std::chrono::steady_clock::time_point> timerWaitEnd() const;
    // Replaces the wall clock the timer compares release times with (tests); on the loop
    // thread, or before the timer starts.
    void setWallClock(WallClock clock);
    // Handler of the wait: runs the release step and waits for the next release time; a
    // failed wait is logged, stops the timer and the board's event callback, and drops
    // the saved configuration.
    void onTimer(const boost::system::error_code& error);

  private:
    // Waits for the next release time of the board's holds: brings a pending wait forward
    // when that time is sooner; with no release time due, no wait.
    void scheduleRelease();
    // scheduleRelease on the loop: at once there, posted from any other thread.
    void releaseTimeChanged();
    void armTimer(boost::asio::steady_timer::clock_type::time_point expiry);
    int64_t wallMicroseconds() const;
    void sendDocument(const std::string& text);
    // Builds the kept element from the device while it is open; false when it cannot.
    bool keepLastConfig();
    std::unique_ptr<TiXmlElement> buildConfigFromDevice() const;
    void writeStatus(CompactXml& xml, int32_t number) const;
    void writePoeMeasurements(CompactXml& xml) const;
    std::string failureReason() const;

    boost::asio::io_context& loop_;
    boost::asio::steady_timer timer_;
    std::vector<std::string> inputNames_;
    std::vector<std::string> outputNames_;
    std::vector<std::string> portNames_;
    std::atomic<uint8_t> failed_{1};
    std::atomic<uint8_t> statusDue_{1};
    std::atomic<uint32_t> poeFaultMask_{0};
    std::unique_ptr<TiXmlElement> savedConfig_;

    ActionTable& actions_;
    const DocumentSink sink_;
    // Code of the last error notice (0: none since the last open).
    std::atomic<int32_t> lastNotice_{0};
    // Why the last open could not be registered; empty when it could. Host side only,
    // like the names.
    std::string refusal_;
    std::string eventText_;
    // The last configuration element built while the device was open.
    std::unique_ptr<TiXmlElement> lastConfig_;
    // Loop thread only. Queued handlers hold a weak reference: once the board is gone,
    // they return at once.
    bool timerRunning_ = false;
    bool timerStopped_ = false;
    bool timerWaiting_ = false;
    // Counts the waits: a handler of a wait that a newer one replaced does nothing.
    uint64_t timerGeneration_ = 0;
    // The release time (ms since 1970) the pending wait is for.
    int64_t waitTarget_ = 0;
    WallClock wallClock_;  // empty: the system's
    static constexpr int64_t kUnnumbered = INT64_MIN;
    std::atomic<int64_t> registryNumber_{kUnnumbered};
    // Expires with the board: a handler queued on the loop holds it weakly and, once it
    // has expired, returns without touching the board.
    std::shared_ptr<int> aliveToken_ = std::make_shared<int>(0);
};

}  // namespace korvel
