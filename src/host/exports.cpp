// The exported entry points: every field they read from or write into the host's
// records, and nothing else. No exception leaves them.
#include "host/exports.h"

#include "host/entry_guard.h"
#include "host/event_channel.h"
#include "host/event_loop.h"
#include "host/host_records.h"
#include "host/lifecycle.h"
#include "host/read_gate.h"

using korvel::guardedEntry;
using korvel::RecordView;
namespace field = korvel::offsets;

namespace {

// What Load tells the host about the plug-in; the values mean something to the host.
void describePlugin(RecordView out) {
    // The words cover offsets 8 to 43 and the bytes 52 to 57; offsets 44 to 51 are not touched and
    // keep what the host put there.
    out.setWord(8, korvel::kModuleId);
    out.setWord(12, 0);
    out.setWord(16, 0);
    out.setWord(20, 0x3000010);
    out.setWord(24, 0);
    out.setWord(28, 0x3000003);
    out.setWord(32, 0x3000000);
    out.setWord(36, 0);
    out.setWord(40, 0);
    out.setByte(52, 1);
    out.setByte(53, 0);
    out.setByte(54, 1);
    out.setByte(55, 1);
    out.setByte(56, 0);
    out.setByte(57, 0);
}

// Both words must match. Write tests this before it reads the length and data pointer, so a
// watchdog answer needs neither.
bool isWatchdogAnswer(RecordView in) {
    return in.wordAt(field::kWriteModule) == korvel::kModuleId &&
           in.wordAt(field::kWriteService) == korvel::kServiceHeartbeat;
}

}  // namespace

extern "C" {

int32_t Load(void* input, void* output) {
    RecordView in(input);
    RecordView out(output);
    const auto callback =
        reinterpret_cast<korvel::HostServiceCallback>(in.pointerAt(field::kLoadCallback));
    describePlugin(out);
    guardedEntry("Load", [&] { korvel::loadPlugin(callback); });
    // Reached even when loadPlugin threw: guardedEntry logs the exception and its false is not
    // used, so the host sees 0 either way.
    out.setWord(field::kLoadDone, 0);
    return 0;
}

int32_t Open(void*, void* output) {
    RecordView out(output);
    guardedEntry("Open", [] { korvel::openPlugin(); });
    out.setWord(field::kOpenStatus, 0);
    out.setWord(field::kOpenStatus2, 0);
    return 0;
}

int32_t Read(void*, void* output) {
    RecordView out(output);
    // Stored before the call, since sendHeartbeatsUntilReleased can hold the host's thread until
    // Close or Unload releases it.
    out.setWord(field::kReadStatus, 0);
    guardedEntry("Read", [] { korvel::sendHeartbeatsUntilReleased(); });
    return 0;
}

int32_t Write(void* input, void* output) {
    RecordView in(input);
    RecordView out(output);
    if (in.byteAt(field::kWriteRefuse) != 0) {
        out.setSigned(field::kWriteStatus, -1);
        return 0;
    }
    if (isWatchdogAnswer(in)) {
        // A watchdog answer: its output record stays as it was.
        guardedEntry("Write", [] { korvel::postWatchdogAnswer(); });
        return 0;
    }
    const auto* text = static_cast<const char*>(in.pointerAt(field::kWriteData));
    const uint32_t length = in.wordAt(field::kWriteLength);
    guardedEntry("Write", [&] { korvel::handleHostCommand(text, length); });
    // 0 means the Write was taken, not that its orders ran: those are posted to the loop, and a
    // document that does not parse shows up only in the log.
    out.setWord(field::kWriteStatus, 0);
    return 0;
}

int32_t Seek(void*, void* output) {
    // Stored as 0xFFFFFFFC, that is the bytes FC FF FF FF from offset 8.
    RecordView(output).setSigned(field::kSeekStatus, -4);
    return 0;
}

int32_t IOCTL(void* input, void* output) {
    RecordView in(input);
    RecordView out(output);
    switch (in.wordAt(field::kIoctlCode)) {
        case korvel::kIoctlRunEventLoop:
            // Set first, because runEventLoop can keep this thread until the loop is stopped.
            out.setWord(field::kIoctlStatus, 0);
            guardedEntry("IOCTL", [] { korvel::runEventLoop(); });
            break;
        case korvel::kIoctlStorageDocument: {
            const uint32_t length = in.wordAt(field::kIoctlLength);
            const auto* text = static_cast<const char*>(in.pointerAt(field::kIoctlData));
            // applyStorageDocument builds a std::string from text and length, which needs a valid
            // pointer. An empty request changes nothing and still gets status 0.
            if (length != 0 && text != nullptr) {
                guardedEntry("IOCTL", [&] { korvel::applyStorageDocument(text, length); });
            }
            out.setWord(field::kIoctlStatus, 0);
            break;
        }
        case korvel::kIoctlNothing:
            out.setWord(field::kIoctlStatus, 0);
            break;
        // An unknown code leaves the status word as the host set it; the return value is 0 all the
        // same.
        default:
            break;
    }
    return 0;
}

int32_t Close(void*, void* output) {
    RecordView out(output);
    out.setWord(field::kCloseStatus, 0);
    guardedEntry("Close", [] { korvel::closePlugin(); });
    return 0;
}

int32_t Unload(void*, void* output) {
    RecordView out(output);
    guardedEntry("Unload", [] { korvel::unloadPlugin(); });
    out.setWord(field::kUnloadStatus, 0);
    return 0;
}

}  // extern "C"
