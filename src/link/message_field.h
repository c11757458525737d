// A named place in a board message or in the configuration block: its first byte and its
// width. The message headers beside this one name every field the plug-in reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace korvel {

struct MessageField {
    size_t at;     // first byte
    size_t width;  // bytes

    constexpr size_t end() const { return at + width; }
};

// The zero-terminated text in a field: up to its first zero byte, and never beyond the
// field, so a text that fills its field without a terminator does not run into the next.
inline std::string fieldText(const uint8_t* bytes, MessageField field) {
    const char* start = reinterpret_cast<const char*>(bytes + field.at);
    size_t length = 0;
    while (length < field.width && start[length] != '\0') {
        ++length;
    }
    return std::string(start, length);
}

}  // namespace korvel
