// The three board models the plug-in supports, as shipped.
#include "boardsim/board_model.h"

namespace boardsim {

namespace {

// Points of one kind sit side by side in the layout. A count of 0 adds nothing, but a negative one
// must not get here, since the cast would turn it into a huge size.
void append(std::vector<uint8_t>& codes, uint8_t c, int n) {
    codes.insert(codes.end(), static_cast<size_t>(n), c);
}

}  // namespace

std::shared_ptr<BoardModel> BoardModel::basic() {
    auto board = std::make_shared<BoardModel>(Protocol::Basic);
    // The relay and the three outputs together make the 4 in the board's name; the inputs come
    // after them.
    std::vector<uint8_t> codes{code::Relay};
    append(codes, code::Output, 3);
    append(codes, code::Input, 8);
    board->setProductId(KORVEL_SIM_PID_BASIC)
        .setSerial("B0000001")
        .setName("Basic IO 8/4")
        .setBlockText("rev B")
        .setProductString("USB DIO 8/4")
        .setTypeText("DIO84")
        .setFirmware("1.07")
        .setFlags(0)
        .setLayout(codes)
        .setLayoutCommand(LayoutCommand::Error);
    return board;
}

std::shared_ptr<BoardModel> BoardModel::extended() {
    auto board = std::make_shared<BoardModel>(Protocol::Extended);
    std::vector<uint8_t> codes;
    // The order of the codes decides the addresses. Laid out by PointImage, the inputs take bits 0
    // to 7, the relay 8, the outputs 9 to 11, the buttons 12 to 15, the alarms 16 and 17, the LEDs
    // 18 to 21, and the watchdog word starts at the next whole byte, bit 24.
    append(codes, code::Input, 8);
    append(codes, code::Relay, 1);
    append(codes, code::Output, 3);
    append(codes, code::Button, 4);
    append(codes, code::PsAlarm, 2);
    append(codes, code::RaidLed, 4);
    append(codes, code::Watchdog, 1);
    board->setProductId(KORVEL_SIM_PID_EXTENDED)
        .setSerial("X0000001")
        .setName("Extended IO")
        .setBlockText("rev C")
        .setProductString("USB DIO Extended")
        .setTypeText("DIOX")
        .setFirmware("2.31")
        .setFlags(1)
        .setLayout(codes);
    return board;
}

std::shared_ptr<BoardModel> BoardModel::poe(int ports, bool watchdog) {
    auto board = std::make_shared<BoardModel>(Protocol::Extended);
    std::vector<uint8_t> codes;
    append(codes, code::Input, 4);
    append(codes, code::Relay, 1);
    append(codes, code::Output, 1);
    append(codes, code::PoeEnable, ports);
    append(codes, code::PoeReset, ports);
    // Without a watchdog there is no code at all, so the words after it move up by two bytes. With
    // 8 ports the single bits end at 22: the status words then start at bit 40 with a watchdog and
    // at 24 without.
    append(codes, code::Watchdog, watchdog ? 1 : 0);
    append(codes, code::PoeStatus, ports);
    append(codes, code::PoeVoltage, ports);
    append(codes, code::PoeCurrent, ports);
    append(codes, code::PoeTemperature, ports);
    append(codes, code::PoeMaxPower, ports);
    board->setProductId(KORVEL_SIM_PID_POE)
        .setSerial("P0000001")
        .setName("PoE Switch IO")
        .setBlockText("rev A")
        .setProductString("USB DIO PoE")
        .setTypeText("DIOPOE")
        .setFirmware("3.02")
        .setFlags(1)
        .setLayout(codes);
    return board;
}

}  // namespace boardsim
