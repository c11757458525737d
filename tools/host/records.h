// The records the host stand-in hands to a plug-in: raw buffers of the host's size,
// filled with a pattern so that a test sees every byte the plug-in wrote. Field offsets
// and values are the host's own copy, independent of the plug-in's headers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel::host {

constexpr size_t kRecordSize = 256;
constexpr uint8_t kFillPattern = 0xCC;

constexpr uint32_t kModuleId = 0x430000;
constexpr uint32_t kServiceLog = 64;
constexpr uint32_t kServiceConfig = 256;
constexpr uint32_t kServiceEvent = 4;
constexpr uint32_t kServiceHeartbeat = 32;
constexpr uint32_t kCodeLogLevelQuery = 1;
constexpr uint32_t kCodeLogText = 0x1000002;
constexpr uint32_t kCodeDocument = 0x1000010;
constexpr uint32_t kCodeHeartbeat = 0x1000000;

// One record: little-endian fields at byte offsets.
class RecordBuffer final {
  public:
    explicit RecordBuffer(uint8_t fill = kFillPattern) { bytes_.fill(fill); }

    uint8_t byteAt(size_t offset) const { return bytes_.at(offset); }
    void setByte(size_t offset, uint8_t value) { bytes_.at(offset) = value; }
    uint32_t wordAt(size_t offset) const;
    int32_t signedAt(size_t offset) const { return static_cast<int32_t>(wordAt(offset)); }
    void setWord(size_t offset, uint32_t value);
    void setPointer(size_t offset, const void* pointer);

    unsigned char* data() { return bytes_.data(); }
    const std::array<unsigned char, kRecordSize>& bytes() const { return bytes_; }
    bool operator==(const RecordBuffer& other) const { return bytes_ == other.bytes_; }
    bool operator!=(const RecordBuffer& other) const { return bytes_ != other.bytes_; }

  private:
    std::array<unsigned char, kRecordSize> bytes_;
};

// The input and output record of one call.
struct Records {
    explicit Records(uint8_t fill = kFillPattern) : input(fill), output(fill) {}
    RecordBuffer input;
    RecordBuffer output;
};

// Offsets of the record fields the host fills for each call. A native build (race
// checking only) stands for a host of its own pointer size: a pointer widens in place
// and the fields after it move along.
namespace field {
constexpr size_t kPointerGrowth = sizeof(void*) - 4;
constexpr size_t kLoadCallback = 12;
constexpr size_t kWriteRefuse = 12;
constexpr size_t kWriteLength = 16;
constexpr size_t kWriteData = 20;
constexpr size_t kWriteModule = 24 + kPointerGrowth;
constexpr size_t kWriteService = 32 + kPointerGrowth;
constexpr size_t kIoctlCode = 8;
constexpr size_t kIoctlLength = 20;
constexpr size_t kIoctlData = 24;
}  // namespace field

// Byte offsets at which two buffers differ, as text ("8 9 10 11"); empty when equal.
std::string differingOffsets(const RecordBuffer& a, const RecordBuffer& b);

}  // namespace korvel::host
