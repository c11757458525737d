// Board initialisation: what a board is asked once when it is opened (its information,
// its configuration block, its IO layout), its INI record, and the IO table built from
// them. Apart from UsbDioDevice because it is a fixed sequence of reads that runs before
// the board's API thread exists and needs none of the device's locks: it talks to the
// board through the HID device alone. The device keeps what it owns: it stores the
// answers, builds its table under its own lock and takes the board's first state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "device/board_ini.h"
#include "device/io_table.h"
#include "link/board_info_message.h"
#include "link/config_block.h"
#include "link/usb_dio_hid_device.h"

namespace korvel {

// The most point codes an IO layout gives.
constexpr size_t kLayoutBufferSize = 128;
// The name of a board that has none in its INI record, its block or its product string.
constexpr const char* kDefaultBoardName = "Pelko Input Output Module";

// What initialisation learns about a board.
struct BoardSetup {
    // The information reply arrived: `info` is the board's, also when a later step failed.
    bool infoRead = false;
    BoardInfo info;
    ConfigBlockTexts block;
    int32_t iniIndex = -1;
    BoardIniRecord record;
    // The INI record's name, else the block's, else the product string, else the default.
    std::string name;
    uint8_t codes[kLayoutBufferSize] = {};
    uint32_t count = 0;  // as the board reports it; may exceed kLayoutBufferSize
};

// Loads the board INI file (one that does not load gives the defaults), asks the board for
// its information, its configuration block and its IO layout, and reads the INI record of
// the board with this USB serial. 0, or the code of the first failed transaction.
int32_t readBoardSetup(UsbDioHidDevice& hid, const std::string& usbSerial, BoardSetup& setup);

// Builds the table from the layout, fits a basic board's one window and applies the INI
// limits. Returns how many points lay beyond a basic board's window and were dropped.
uint32_t buildBoardTable(IoTable& table, const BoardSetup& setup);

// The warning for points a basic-protocol board cannot exchange; nothing when none. Never
// under a lock: the line may reach the host, and the host may call back.
void logDroppedPoints(const std::string& usbSerial, uint32_t dropped);

}  // namespace korvel
