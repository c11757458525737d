// Board enumeration: the order of the attached boards and the sections they get in the
// board INI file, over the simulated bus with real board INI files in a temporary directory.
#include "device/board_enumeration.h"

#include <gtest/gtest.h>

#include "device/ini_file.h"
#include "device_sim.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/usb_dio_hid_device.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

class EnumerationTest : public SimBoardTest {
  protected:
    // An extended board (type text DIOX) with this serial on this port.
    void plugBoard(const std::string& port, const std::string& serial,
                   const std::string& type = "DIOX") {
        auto board = BoardModel::extended();
        board->setSerial(serial).setTypeText(type);
        plug(port, board);
    }
    std::string key(int n, const std::string& name) const {
        return IniFile(iniPath()).get(sectionName(n), name, "<none>");
    }
    std::vector<std::string> enumerate() {
        std::vector<std::string> serials{"stale"};
        enumerateBoards(serials);
        return serials;
    }
};

TEST_F(EnumerationTest, NoBoardGivesNothingAndLeavesTheIniFileAlone) {
    writeIni("[device0]\nserial=GONE\ntype=DIOX\n");
    const std::string before = readIni();
    EXPECT_TRUE(enumerate().empty());
    EXPECT_EQ(readIni(), before);
}

TEST_F(EnumerationTest, NewBoardsTakeFreeSectionsOrOnesOfTheirType) {
    writeIni("[device0]\nserial=GONE\ntype=A\n[device1]\nserial=OTHER\ntype=B\n");
    plugBoard("1-1", "NEW1", "A");
    plugBoard("1-2", "NEW2", "A");
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"NEW1", "NEW2"}));
    EXPECT_EQ(key(0, "serial"), "NEW1");  // took over the unplugged board's section
    EXPECT_EQ(key(0, "type"), "A");
    EXPECT_EQ(key(1, "serial"), "OTHER");  // kept for its own board
    EXPECT_EQ(key(2, "serial"), "NEW2");
    EXPECT_EQ(key(2, "type"), "A");
}

TEST_F(EnumerationTest, KnownBoardKeepsItsSectionWhateverItsType) {
    writeIni("[device3]\nserial=KNOWN\ntype=Z\n");
    plugBoard("1-1", "KNOWN");
    plugBoard("1-2", "N1");
    plugBoard("1-3", "N2");
    plugBoard("1-4", "N3");
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"N1", "N2", "N3", "KNOWN"}));
    EXPECT_EQ(key(3, "type"), "Z");
    EXPECT_EQ(key(0, "serial"), "N1");
    EXPECT_EQ(key(2, "serial"), "N3");
}

TEST_F(EnumerationTest, EleventhBoardGetsSectionTenAndComesLast) {
    std::string ini;
    for (int n = 0; n < 10; ++n) {
        ini += "[device" + std::to_string(n) + "]\nserial=K" + std::to_string(n) + "\ntype=DIOX\n";
    }
    writeIni(ini);
    plugBoard("1-0", "NEW");  // first in port order
    for (int n = 0; n < 10; ++n) {
        plugBoard("1-" + std::to_string(n + 1), "K" + std::to_string(n));
    }
    const std::vector<std::string> serials = enumerate();
    ASSERT_EQ(serials.size(), 11u);
    EXPECT_EQ(serials.back(), "NEW");
    for (int n = 0; n < 10; ++n) {
        EXPECT_EQ(serials[n], "K" + std::to_string(n));
    }
    EXPECT_EQ(key(10, "serial"), "NEW");
    EXPECT_EQ(key(10, "type"), "DIOX");
}

TEST_F(EnumerationTest, NoFreeSectionLeavesTheBoardUnplacedAndFirst) {
    std::string ini;
    for (int n = 0; n < 10; ++n) {
        ini += "[device" + std::to_string(n) + "]\nserial=S" + std::to_string(n) + "\ntype=OTHER\n";
    }
    writeIni(ini);
    plugBoard("1-1", "S5");
    plugBoard("1-2", "NEW");
    const std::string before = readIni();
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"NEW", "S5"}));
    EXPECT_EQ(readIni(), before);
}

TEST_F(EnumerationTest, BusyBoardStaysWithAnEmptyType) {
    writeIni("[device0]\nserial=GONE\ntype=DIOX\n");
    plugBoard("1-1", "BUSY");
    plugBoard("1-2", "FREE");
    UsbDioHidDevice holder;
    const std::vector<uint32_t> ids(kBoardIds.begin(), kBoardIds.end());
    ASSERT_EQ(holder.open(ids, "BUSY"), NoError);

    EXPECT_EQ(enumerate(), (std::vector<std::string>{"FREE", "BUSY"}));
    EXPECT_EQ(key(1, "serial"), "BUSY");  // skipped device0: its type is not empty
    EXPECT_EQ(key(1, "type"), "");
    EXPECT_EQ(key(0, "serial"), "FREE");
}

TEST_F(EnumerationTest, BoardThatFailsToOpenIsLeftOut) {
    auto broken = BoardModel::extended();
    broken->setSerial("BROKEN").setBlockCrcBroken(true);
    plug("1-1", broken);
    plugBoard("1-2", "GOOD");
    EXPECT_EQ(enumerate(), std::vector<std::string>{"GOOD"});
    EXPECT_EQ(key(0, "serial"), "GOOD");
    EXPECT_EQ(key(1, "serial"), "<none>");
}

}  // namespace
}  // namespace korvel::test
