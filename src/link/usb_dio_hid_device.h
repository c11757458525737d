// UsbDioHidDevice: the plug-in's handle on one board's HID interface. It opens a board by
// USB serial over a list of USB ids, writes and reads UsbDioMessage values with
// time-outs, runs transactions, and hands every message no transaction waits for to an
// installable handler. Used by one thread at a time; only wake() may come from others.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "link/hid_access.h"
#include "link/report_queue.h"
#include "link/usb_dio_message.h"

namespace korvel {

// The fuzz build shortens the reply time-out: its simulated board answers at once, and
// every silence would otherwise cost a tenth of a second.
#ifdef KORVEL_FUZZ_REPLY_TIMEOUT_MS
constexpr int kLinkReplyTimeoutMs = KORVEL_FUZZ_REPLY_TIMEOUT_MS;
#else
constexpr int kLinkReplyTimeoutMs = 100;
#endif

class UsbDioHidDevice final {
  public:
    using MessageHandler = std::function<void(UsbDioMessage&)>;

    // Read time-out of one transaction attempt.
    static constexpr int kReplyTimeoutMs = kLinkReplyTimeoutMs;

    UsbDioHidDevice() = default;
    ~UsbDioHidDevice();
    UsbDioHidDevice(const UsbDioHidDevice&) = delete;
    UsbDioHidDevice& operator=(const UsbDioHidDevice&) = delete;

    bool isOpen() const { return device_ != nullptr; }

    // 0; -1 busy (other ids not tried); -101 after every id failed; -7 for an empty list.
    int32_t open(const std::vector<uint32_t>& ids, const std::string& serial);
    // 0, -1 or -101.
    int32_t openId(uint32_t id, const std::string& serial);
    void close();

    // 0, -102, -103 (time-out, short report, HID failure), -3 or -6.
    int32_t readMessage(UsbDioMessage& message, int timeoutMs);
    // One attempt: the reply's signed status, or a negative link error. Messages queued
    // before the request are handed to the handler first; -103 when no reply of this
    // request came within kReplyTimeoutMs of the write (or of the last reply it set
    // aside as owed), however many other messages arrived meanwhile.
    //
    // A reply that comes after its attempt gave up is never taken for a later request's:
    // an attempt that timed out leaves its reply owed, and the next reply of that command
    // is taken as the owed one and handed to the handler, whether it comes during a later
    // transaction, a drain or before the next request goes out. Since a board answers in order,
    // an attempt that set an owed reply aside and then timed out clears what is owed (that
    // reply was lost, not late). Where a board has shown that it echoes the request bytes
    // of replyEchoField, a reply whose echo differs from the request is set aside as well.
    int32_t transact(UsbDioMessage& request, UsbDioMessage& reply);
    // Hands incoming messages to the handler for at most timeoutMs: 0 when the time is up
    // or a read times out, or -102, -3 or -6.
    int32_t drain(int timeoutMs);
    // drain that also ends when wake() is called meanwhile, or was called since the last
    // such drain. `readFailed` tells that a read failed at once (the device is gone),
    // which the next transaction reports.
    int32_t drainUntilWoken(int timeoutMs, bool& readFailed);
    // Ends the drainUntilWoken in progress, or else the next one. Any thread.
    void wake() EXCLUDES(wakeMutex_);

    // Runs on the thread that calls transact or drain. An empty handler drops messages.
    void setMessageHandler(MessageHandler handler);

    // Product string, at most 64 characters narrowed to their low 8 bits; empty on failure.
    std::string getProductString();

    // Appends the serial of every attached board matching one of the ids, once each, in
    // port-name order. Always 0.
    static int32_t enumerateSerials(const std::vector<uint32_t>& ids,
                                    std::vector<std::string>& serials);

  private:
    enum class ReplyKind { Ours, Owed, Stale };

    void dispatch(UsbDioMessage& message);
    int32_t drainFor(int timeoutMs, bool wakeable, bool& readFailed);
    // Reads what is queued before a request goes out (verified, at most what the access
    // layer keeps, so a board that never stops talking cannot hold the caller here);
    // dispatchTaken hands it to the handler.
    int32_t takeQueued();
    void dispatchTaken();
    int32_t awaitReply(const UsbDioMessage& request, UsbDioMessage& reply);
    ReplyKind classify(const UsbDioMessage& request, const UsbDioMessage& reply) const;
    void learnEcho(const UsbDioMessage& request, const UsbDioMessage& reply);
    void forgetReplies();

    MessageHandler handler_;
    usbhid::hid_device* device_ = nullptr;
    // The open device as wake() sees it: set after open, cleared before close, so a wake
    // from another thread never reaches a closed device. Taken before the backend's lock.
    Mutex wakeMutex_;
    usbhid::hid_device* wakeTarget_ GUARDED_BY(wakeMutex_) = nullptr;
    std::array<uint8_t, kMessageSize + 1> sendBuffer_{};
    std::array<UsbDioMessage, ReportQueue::kLimit> flushed_{};
    size_t flushedCount_ = 0;
    // Per command: replies owed by attempts that timed out, and whether the board has
    // shown that it echoes the request bytes of replyEchoField.
    std::array<uint8_t, 256> owed_{};
    std::array<bool, 256> echoes_{};
};

}  // namespace korvel
