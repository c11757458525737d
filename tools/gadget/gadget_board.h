// The board behind the gadget: takes every output report the host writes and produces the
// input reports the board sends back, through `send`, on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace korvel::gadget {

class GadgetBoard {
  public:
    using Send = std::function<void(const uint8_t* report, size_t size)>;

    explicit GadgetBoard(Send send);
    ~GadgetBoard();
    GadgetBoard(const GadgetBoard&) = delete;
    GadgetBoard& operator=(const GadgetBoard&) = delete;

    void onOutputReport(const uint8_t* report, size_t size);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::gadget
