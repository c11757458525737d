/*
 * Reads and writes record fields byte by byte, lowest byte first, so neither alignment nor the
 * machine's byte order matters, and lists where two records differ.
 */
#include "records.h"

namespace korvel::host {

uint32_t RecordBuffer::wordAt(size_t offset) const {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) {
        // Bytes 02 00 00 01 give 0x01000002. An offset above 252 makes at() throw
        // std::out_of_range.
        value |= uint32_t{bytes_.at(offset + i)} << (8 * i);
    }
    return value;
}

void RecordBuffer::setWord(size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes_.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
    }
}

// As wide as the host's pointers: 32 bits in the 32-bit host.
void RecordBuffer::setPointer(size_t offset, const void* pointer) {
    // uintptr_t has the pointer's width, so the shifts reach its top byte.
    const auto value = reinterpret_cast<uintptr_t>(pointer);
    for (size_t i = 0; i < sizeof(void*); ++i) {
        bytes_.at(offset + i) = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::string differingOffsets(const RecordBuffer& a, const RecordBuffer& b) {
    std::string text;
    for (size_t i = 0; i < kRecordSize; ++i) {
        if (a.byteAt(i) != b.byteAt(i)) {
            text += (text.empty() ? "" : " ") + std::to_string(i);
        }
    }
    return text;
}

}  // namespace korvel::host
