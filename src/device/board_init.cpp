// Board initialisation: the messages a board answers at open, and its IO table.
#include "device/board_init.h"

#include <algorithm>
#include <ctime>

#include "base/log_sink.h"
#include "device/ini_file.h"
#include "link/result_code.h"
#include "link/state_report_message.h"
#include "link/transactions.h"

namespace korvel {

namespace {

int32_t requestBoardInformation(UsbDioHidDevice& hid, BoardSetup& setup) {
    UsbDioMessage request = boardInfoRequest(false, static_cast<uint32_t>(std::time(nullptr)));
    UsbDioMessage reply;
    const int32_t result = transactRetry(hid, request, reply);
    if (result != NoError) {
        return result;
    }
    setup.info = readBoardInfo(reply);
    setup.infoRead = true;
    return NoError;
}

int32_t readBlockTexts(UsbDioHidDevice& hid, BoardSetup& setup) {
    uint8_t block[kConfigBlockSize] = {};
    const int32_t result = readConfigBlock(hid, block);
    if (result != NoError) {
        return result;
    }
    setup.block = readConfigBlockTexts(block);
    return NoError;
}

// The product string is asked for only when no other name is there.
std::string chooseName(UsbDioHidDevice& hid, const BoardSetup& setup) {
    if (!setup.record.name.empty()) {
        return setup.record.name;
    }
    if (!setup.block.name.empty()) {
        return setup.block.name;
    }
    const std::string product = hid.getProductString();
    return product.empty() ? std::string(kDefaultBoardName) : product;
}

}  // namespace

int32_t readBoardSetup(UsbDioHidDevice& hid, const std::string& usbSerial, BoardSetup& setup) {
    const IniFile ini(boardIniPath());
    int32_t result = requestBoardInformation(hid, setup);
    if (result != NoError) {
        return result;
    }
    result = readBlockTexts(hid, setup);
    if (result != NoError) {
        return result;
    }
    // Enumeration keys the sections by USB serial; the block's serial may differ.
    setup.iniIndex = findBoardSection(ini, usbSerial);
    if (setup.iniIndex >= 0) {
        readBoardIni(setup.iniIndex, setup.record);
    }
    setup.name = chooseName(hid, setup);
    return readIoLayout(hid, setup.info.flags, setup.codes, sizeof setup.codes, setup.count);
}

uint32_t buildBoardTable(IoTable& table, const BoardSetup& setup) {
    table.build(setup.codes, std::min<uint32_t>(setup.count, kLayoutBufferSize));
    uint32_t dropped = 0;
    if (!isExtendedProtocol(setup.info.flags)) {
        dropped = table.fitOneWindow(kBasicWindow.size);
    }
    for (int32_t type = 0; type < kIoTypeCount; ++type) {
        const int32_t limit = setup.record.limits[static_cast<size_t>(type)];
        const uint32_t list = static_cast<uint32_t>(type);
        if (limit >= 0 && table.count(list) >= static_cast<uint32_t>(limit)) {
            table.resize(list, static_cast<uint32_t>(limit));
        }
    }
    return dropped;
}

void logDroppedPoints(const std::string& usbSerial, uint32_t dropped) {
    if (dropped == 0) {
        return;
    }
    logLine(75,
            "Board %s: %u points lie beyond the %u bytes of state a basic-protocol board "
            "exchanges and are not used",
            usbSerial.c_str(), dropped, kBasicWindow.size);
}

}  // namespace korvel
