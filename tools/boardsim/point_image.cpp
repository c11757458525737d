/*
 * Turns a list of point codes into bit addresses in a byte string and keeps the levels in those
 * bytes, so the report needs no separate assembly. build() has to run first: it fixes order_,
 * lists_ and the size of bytes_, and before it every lookup finds no point. A list and an index
 * lead through lists_ to an entry in order_, whose address leads to the bytes, while
 * takeWritable() and restWritable() walk order_ directly.
 */
#include "boardsim/point_image.h"

#include "boardsim/board_model.h"

namespace boardsim {

bool PointImage::isWordList(uint8_t list) {
    switch (list) {
        case code::Watchdog:
        case code::PoeStatus:
        case code::PoeVoltage:
        case code::PoeCurrent:
        case code::PoeTemperature:
        case code::PoeMaxPower:
            return true;
        default:
            return false;
    }
}

bool PointImage::isWritableList(uint8_t list) {
    switch (list) {
        case code::Output:
        case code::RaidLed:
        case code::Watchdog:
        case code::PoeEnable:
        case code::PoeReset:
        case code::PoeMaxPower:
            return true;
        default:
            return false;
    }
}

void PointImage::build(const std::vector<uint8_t>& codes, bool extended) {
    order_.clear();
    for (auto& list : lists_) {
        list.clear();
    }
    // For a basic board 0x4F drops bits 4, 5 and 7, so 0x93 is read as 0x03.
    const uint8_t mask = extended ? 0xFF : 0x4F;
    uint32_t bit = 0;
    for (uint8_t raw : codes) {
        const uint8_t c = raw & mask;
        // Relays share the output list, so one index counts both in board order: a relay ahead of
        // three outputs is output 0 and they are 1 to 3.
        const uint8_t list = c == code::Relay ? code::Output : c;
        uint32_t address = bit;
        if (isWordList(list)) {
            // Words start on a whole byte. From bit 22 this gives 29 / 8 * 8 = 24, and the next
            // point starts at 40; the skipped bits stay 0.
            address = (bit + 7) / 8 * 8;
            bit = address + 16;
        } else {
            bit += 1;
        }
        if (list < kLists) {  // unknown codes still take their bit
            lists_[list].push_back(order_.size());
            order_.push_back(Point{list, address});
        }
    }
    // Rounded up to whole bytes, so 12 bits need 2. It must come before the stores below, which
    // write into these bytes unchecked.
    bytes_.assign((bit + 7) / 8, 0);
    for (const Point& p : order_) {
        store(p, isWordList(p.list) ? 0 : 1);
    }
}

size_t PointImage::count(uint8_t list) const {
    return list < kLists ? lists_[list].size() : 0;
}

uint16_t PointImage::level(const Point& p) const {
    const size_t at = p.address / 8;
    if (isWordList(p.list)) {
        // Words are stored low byte first: 0x34 followed by 0x12 reads as 0x1234.
        return static_cast<uint16_t>(bytes_[at] | (bytes_[at + 1] << 8));
    }
    return (bytes_[at] >> (p.address % 8)) & 1;
}

void PointImage::store(const Point& p, uint16_t level) {
    const size_t at = p.address / 8;
    if (isWordList(p.list)) {
        bytes_[at] = static_cast<uint8_t>(level & 0xFF);
        bytes_[at + 1] = static_cast<uint8_t>(level >> 8);
        return;
    }
    const uint8_t bitMask = static_cast<uint8_t>(1u << (p.address % 8));
    bytes_[at] = level != 0 ? (bytes_[at] | bitMask) : (bytes_[at] & ~bitMask);
}

std::optional<uint16_t> PointImage::get(uint8_t list, size_t index) const {
    if (index >= count(list)) {
        return std::nullopt;
    }
    return level(order_[lists_[list][index]]);
}

bool PointImage::set(uint8_t list, size_t index, uint16_t value, bool& changed) {
    changed = false;
    if (index >= count(list)) {
        return false;
    }
    const Point& p = order_[lists_[list][index]];
    const uint16_t v = isWordList(list) ? value : (value != 0 ? 1 : 0);
    // The old level has to be read before the store overwrites it. Bits were already reduced to 0
    // or 1, so writing 5 over 1 is no change.
    changed = level(p) != v;
    store(p, v);
    return true;
}

void PointImage::copyOut(size_t offset, uint8_t* out, size_t len) const {
    for (size_t i = 0; i < len; ++i) {
        out[i] = offset + i < bytes_.size() ? bytes_[offset + i] : 0;
    }
}

void PointImage::takeWritable(const uint8_t* window, size_t offset, size_t len) {
    for (const Point& p : order_) {
        if (!isWritableList(p.list)) {
            continue;
        }
        const size_t at = p.address / 8;
        const size_t width = isWordList(p.list) ? 2 : 1;
        // A word that is only half inside the window is skipped and keeps its old level, instead
        // of mixing old and new bytes.
        if (at < offset || at + width > offset + len) {
            continue;
        }
        const uint8_t* src = window + (at - offset);
        if (width == 2) {
            store(p, static_cast<uint16_t>(src[0] | (src[1] << 8)));
        } else {
            store(p, (src[0] >> (p.address % 8)) & 1);
        }
    }
}

void PointImage::restWritable() {
    for (const Point& p : order_) {
        if (isWritableList(p.list)) {
            store(p, isWordList(p.list) ? 0 : 1);
        }
    }
}

std::optional<size_t> PointImage::byteOf(uint8_t list, size_t index) const {
    if (index >= count(list)) {
        return std::nullopt;
    }
    return order_[lists_[list][index]].address / 8;
}

}  // namespace boardsim
