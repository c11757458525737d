// Until the board firmware model can be linked in, the board answers every message with
// itself: same command and data, status 0, a fresh check byte.
#include "gadget/gadget_board.h"

#include <array>

#include "gadget/hid_descriptors.h"

namespace korvel::gadget {
namespace {

uint16_t crc16Xmodem(const uint8_t* data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i) {
        crc ^= static_cast<uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

}  // namespace

struct GadgetBoard::Impl {
    Send send;
};

GadgetBoard::GadgetBoard(Send send) : impl_(new Impl{std::move(send)}) {}
GadgetBoard::~GadgetBoard() = default;

void GadgetBoard::onOutputReport(const uint8_t* report, size_t size) {
    if (size != kReportSize) {
        return;
    }
    std::array<uint8_t, kReportSize> reply;
    std::copy(report, report + size, reply.begin());
    reply[2] = 0;
    reply[kReportSize - 1] = static_cast<uint8_t>(crc16Xmodem(reply.data(), kReportSize - 1));
    impl_->send(reply.data(), reply.size());
}

}  // namespace korvel::gadget
