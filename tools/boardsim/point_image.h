// The board's IO points and its state report: where each point sits in the bit string and
// the levels it holds. Laid out from the board's list of point codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace boardsim {

class PointImage final {
  public:
    static constexpr size_t kLists = 13;

    // Basic boards keep only the low code bits that their protocol defines.
    void build(const std::vector<uint8_t>& codes, bool extended);

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t count(uint8_t list) const;
    std::optional<uint16_t> get(uint8_t list, size_t index) const;
    // False when there is no such point; `changed` tells whether the level moved.
    bool set(uint8_t list, size_t index, uint16_t level, bool& changed);

    // `len` bytes of the report from `offset`, zero past its end.
    void copyOut(size_t offset, uint8_t* out, size_t len) const;
    // Takes the levels of writable points that lie whole in the window.
    void takeWritable(const uint8_t* window, size_t offset, size_t len);
    // Every writable point back at its start level (bits 1, words 0), as after power-up.
    void restWritable();

    // Byte of the report that holds a point's first bit.
    std::optional<size_t> byteOf(uint8_t list, size_t index) const;

    static bool isWordList(uint8_t list);
    static bool isWritableList(uint8_t list);

  private:
    struct Point {
        uint8_t list;
        uint32_t address;  // bit address in the report
    };
    uint16_t level(const Point& p) const;
    void store(const Point& p, uint16_t level);

    std::vector<Point> order_;                       // every kept point, board order
    std::array<std::vector<size_t>, kLists> lists_;  // indexes into order_
    std::vector<uint8_t> bytes_;
};

}  // namespace boardsim
