// IoPoint: one IO point of a board, with its polarity, change flag, place in the state
// report and flashing times. No locking; the owning device guards it.
#pragma once

#include <cstdint>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace korvel {

struct IoPoint {
    uint32_t attributes = 0;  // pointAttributes of the code
    uint8_t normal = 0;       // logical value = normal XOR raw
    uint32_t raw = 0;         // 0/1 for a bit point, 0..65535 for a word point
    uint8_t changed = 0;      // set on any change of raw or normal; cleared by takeChanged
    uint32_t address = 0;     // bit address in the state report
    int32_t onTime = 0;       // ms
    int32_t offTime = 0;      // ms
    uint8_t phase = 0;        // level a flashing point shows now
    boost::posix_time::ptime nextToggle;  // UTC; after it a flashing point changes phase

    // Bit points start with normal 1, word points with 0; raw = normal (logical 0).
    explicit IoPoint(int32_t code = 0);

    uint32_t logicalValue() const { return normal ^ raw; }
    bool setLogical(uint32_t value);
    bool setRaw(uint32_t value);
    bool configure(uint8_t normalState, int32_t on, int32_t off);
    // True when the flag was set and the point is not silent; clears the flag.
    bool takeChanged();

    // The level to write into an outgoing state report; drives flashing.
    uint32_t outputLevel();
    uint32_t outputLevel(const boost::posix_time::ptime& now);

    bool isWord() const;
    bool isWritable() const;
};

}  // namespace korvel
