// The records that cross the host boundary. The host's input and output records are raw
// byte buffers of the host's own size: the plug-in reads and writes only the words and
// bytes it names, at fixed offsets, little-endian, and leaves every other byte alone.
// HostRequest and HostReply are the plug-in's own records for the host service callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "board/module_id.h"

namespace korvel {

// Host service numbers and request codes of the host service callback.
constexpr uint32_t kServiceLog = 64;
constexpr uint32_t kServiceConfig = 256;
constexpr uint32_t kServiceEvent = 4;
constexpr uint32_t kServiceHeartbeat = 32;
constexpr uint32_t kCodeLogLevelQuery = 1;
constexpr uint32_t kCodeLogText = 0x1000002;
constexpr uint32_t kCodeDocument = 0x1000010;
constexpr uint32_t kCodeHeartbeat = 0x1000000;

// Reads and writes little-endian fields of a host record, by byte offset.
class RecordView {
  public:
    explicit RecordView(void* bytes) : bytes_(static_cast<unsigned char*>(bytes)) {}

    uint8_t byteAt(size_t offset) const { return bytes_[offset]; }
    void setByte(size_t offset, uint8_t value) { bytes_[offset] = value; }

    uint32_t wordAt(size_t offset) const {
        return uint32_t{bytes_[offset]} | uint32_t{bytes_[offset + 1]} << 8 |
               uint32_t{bytes_[offset + 2]} << 16 | uint32_t{bytes_[offset + 3]} << 24;
    }
    int32_t signedAt(size_t offset) const { return static_cast<int32_t>(wordAt(offset)); }
    void setWord(size_t offset, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes_[offset + i] = static_cast<unsigned char>(value >> (8 * i));
        }
    }
    void setSigned(size_t offset, int32_t value) { setWord(offset, static_cast<uint32_t>(value)); }

    // A pointer of the host's size: 32 bits from the 32-bit host.
    void* pointerAt(size_t offset) const {
        uintptr_t value = 0;
        for (size_t i = 0; i < sizeof(void*); ++i) {
            value |= uintptr_t{bytes_[offset + i]} << (8 * i);
        }
        return reinterpret_cast<void*>(value);
    }

  private:
    unsigned char* bytes_;
};

// Offsets of the fields of the host's records, per entry point. The host is a 32-bit
// process; a native build, made for race checking only, stands for a host of its own
// pointer size: a pointer widens in place and the fields after it move along.
namespace offsets {
constexpr size_t kPointerGrowth = sizeof(void*) - 4;

constexpr size_t kLoadCallback = 12;  // Load input: the host service callback
constexpr size_t kLoadDone = 60;      // Load output: written last

constexpr size_t kOpenStatus = 8;  // Open output: words at 8 and 12
constexpr size_t kOpenStatus2 = 12;
constexpr size_t kReadStatus = 16;
constexpr size_t kSeekStatus = 8;
constexpr size_t kCloseStatus = 8;
constexpr size_t kUnloadStatus = 8;

constexpr size_t kWriteRefuse = 12;  // Write input, one byte
constexpr size_t kWriteLength = 16;
constexpr size_t kWriteData = 20;
constexpr size_t kWriteModule = 24 + kPointerGrowth;
constexpr size_t kWriteService = 32 + kPointerGrowth;
constexpr size_t kWriteStatus = 16;  // Write output

constexpr size_t kIoctlCode = 8;  // IOCTL input
constexpr size_t kIoctlLength = 20;
constexpr size_t kIoctlData = 24;
constexpr size_t kIoctlStatus = 12;  // IOCTL output
}  // namespace offsets

// IOCTL control codes.
constexpr uint32_t kIoctlRunEventLoop = 1;
constexpr uint32_t kIoctlStorageDocument = 2;
constexpr uint32_t kIoctlNothing = 3;

// A request to the host service callback: zeroed, then filled.
struct HostRequest {
    uint32_t size = sizeof(HostRequest);
    uint32_t version = 1;
    uint32_t dataLength = 0;
    const char* data = nullptr;
    uint32_t moduleId = kModuleId;
    uint32_t reserved20 = 0;
    uint32_t service = 0;
    uint32_t code = 0;
    uint32_t reserved32[2] = {};
    int32_t level = 0;
    unsigned char reserved44[140] = {};
};

// The host's answer; the host may write result.
struct HostReply {
    uint32_t size = sizeof(HostReply);
    uint32_t version = 1;
    int32_t result = 0;
};

// The host's layout. A native build puts the data pointer at its natural place, 16, and
// everything after it 8 bytes further on; the host stand-in knows both.
constexpr size_t kRequestGrowth = sizeof(void*) == 4 ? 0 : 8;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(sizeof(HostRequest) == 184 + kRequestGrowth);
static_assert(offsetof(HostRequest, dataLength) == 8);
static_assert(offsetof(HostRequest, data) == (sizeof(void*) == 4 ? 12 : 16));
static_assert(offsetof(HostRequest, moduleId) == 16 + kRequestGrowth);
static_assert(offsetof(HostRequest, service) == 24 + kRequestGrowth);
static_assert(offsetof(HostRequest, code) == 28 + kRequestGrowth);
static_assert(offsetof(HostRequest, level) == 40 + kRequestGrowth);
static_assert(sizeof(HostReply) == 12);
static_assert(offsetof(HostReply, result) == 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
// The host's own 32-bit records, literally.
static_assert(sizeof(HostRequest) == 184 && offsetof(HostRequest, data) == 12 &&
              offsetof(HostRequest, service) == 24 && offsetof(HostRequest, level) == 40);
static_assert(offsets::kLoadCallback == 12 && offsets::kWriteData == 20 &&
              offsets::kWriteModule == 24 && offsets::kWriteService == 32 &&
              offsets::kIoctlData == 24);
#endif

// The host service callback, C calling convention.
extern "C" {
typedef int32_t (*HostServiceCallback)(HostRequest* request, HostReply* reply);
}

}  // namespace korvel
