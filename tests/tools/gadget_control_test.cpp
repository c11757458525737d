// The gadget's "await" command, which the VM benchmark times output writes by: it must give
// the moment of the change the host made, in nanoseconds a 32-bit build does not cut off.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "boardsim/board_model.h"
#include "boardsim/firmware_crc.h"
#include "boardsim/point_image.h"
#include "gadget/control.h"
#include "gadget/output_log.h"

namespace {

using namespace std::chrono_literals;
using boardsim::Clock;

// A state write (command 6, window 0) with the relay at `level` and the rest at rest.
std::array<uint8_t, 64> relayWrite(const boardsim::BoardModel& board, uint16_t level) {
    boardsim::PointImage image;
    image.build(board.layout(), true);
    bool changed = false;
    image.set(boardsim::code::Output, 0, level, changed);
    std::array<uint8_t, 64> m{};
    m[0] = 0xAA;
    m[1] = 6;
    m[4] = 1;
    image.copyOut(0, &m[7], 56);
    m[63] = static_cast<uint8_t>(boardsim::firmwareCrcXmodem(m.data(), 63));
    return m;
}

TEST(GadgetAwaitTest, AnswersTheChangeTheHostMadeWithItsTime) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    // Over 2^32 ns: a steady clock that has run for more than about four seconds.
    const Clock::time_point read(std::chrono::nanoseconds(5'000'000'123LL));
    const auto write = relayWrite(*board, 0);
    board->receive(write.data(), write.size());
    log.note(*board, read);
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "await 1 0 5000000000"), "ok 0 5000000123");
    // A report that changes nothing keeps the time of the change.
    board->receive(write.data(), write.size());
    log.note(*board, read + 1s);
    EXPECT_EQ(korvel::gadget::runCommand(*board, log, "await 1 0 0"), "ok 0 5000000123");
}

TEST(GadgetAwaitTest, RefusesWhatItCannotWaitFor) {
    const auto board = boardsim::BoardModel::extended();
    korvel::gadget::OutputLog log(*board);
    const struct {
        const char* line;
        const char* answer;
    } cases[] = {
        {"await 0 0 0", "refused no such output"},  // an input
        {"await 1 99 0", "refused no such output"},
        {"await 1 0 -1", "refused bad number"},
        {"await 1 0 1x", "refused bad number"},
        {"await 1 0", "refused wrong number of arguments"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(korvel::gadget::runCommand(*board, log, c.line), c.answer) << c.line;
    }
}

}  // namespace
