// Board enumeration: the order of the attached boards and the sections they get in the
// board INI file, over the simulated bus with real board INI files in a temporary directory.
#include "device/board_enumeration.h"

#include <gtest/gtest.h>

#include "device/ini_file.h"
#include "device_sim.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/usb_dio_hid_device.h"
#include "support/log_capture.h"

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

TEST_F(EnumerationTest, LastFreeSectionIsDeviceNine) {
    std::string ini;
    for (int n = 0; n < 9; ++n) {
        ini += "[device" + std::to_string(n) + "]\nserial=S" + std::to_string(n) + "\ntype=OTHER\n";
    }
    writeIni(ini);
    plugBoard("1-1", "NEW");
    EXPECT_EQ(enumerate(), std::vector<std::string>{"NEW"});
    EXPECT_EQ(key(9, "serial"), "NEW");
    EXPECT_EQ(key(9, "type"), "DIOX");
}

// The type is written as the file reads it back, so the section stays its board's.
TEST_F(EnumerationTest, TypeWithBlanksAtItsEndKeepsItsSection) {
    writeIni("");
    plugBoard("1-1", "FIRST", "DIOX ");
    EXPECT_EQ(enumerate(), std::vector<std::string>{"FIRST"});
    EXPECT_EQ(key(0, "type"), "DIOX");
    simbus::SimBus::instance().detach("1-1");
    plugBoard("1-2", "OTHER", "DIOY");
    plugBoard("1-3", "SAME", " DIOX");
    EXPECT_EQ(enumerate(), (std::vector<std::string>{"SAME", "OTHER"}));
    EXPECT_EQ(key(0, "serial"), "SAME");  // a board of the same type takes it over
    EXPECT_EQ(key(1, "serial"), "OTHER");
}

// The numbers each board of this run would get: its section once opened, plus one.
std::vector<int32_t> openedSections(const std::vector<std::string>& serials) {
    std::vector<int32_t> sections;
    for (const std::string& serial : serials) {
        UsbDioDevice device;
        EXPECT_EQ(device.openDevice(serial), NoError) << serial;
        sections.push_back(device.getIniIndex());
    }
    return sections;
}

struct UnusableIni {
    const char* what;
    bool malformed;  // else: its directory cannot be created
};

void PrintTo(const UnusableIni& c, std::ostream* os) {
    *os << c.what;
}

class UnusableIniTest : public EnumerationTest,
                        public ::testing::WithParamInterface<UnusableIni> {};

// A file that cannot take the sections: every board still gets a number of its own,
// the same one at every pass of the run, and the file stays as it was.
TEST_P(UnusableIniTest, BoardsKeepTheirOwnNumbersForTheRun) {
    const std::string malformed = "[device0]\nserial=A\nserial=B\n";
    if (GetParam().malformed) {
        writeIni(malformed);
    } else {
        setBoardIniPath(tmp_.file("missing/usbdio/usbdio.ini"));
    }
    plugBoard("1-1", "ONE");
    plugBoard("1-2", "TWO");
    plugBoard("1-3", "THREE");
    LogCapture lines;
    const std::vector<std::string> first = enumerate();
    EXPECT_EQ(first, (std::vector<std::string>{"ONE", "TWO", "THREE"}));
    EXPECT_EQ(openedSections(first), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(enumerate(), first);
    EXPECT_EQ(openedSections(first), (std::vector<int32_t>{0, 1, 2}));

    const char* serials[] = {"ONE", "TWO", "THREE"};
    for (size_t i = 0; i < 3; ++i) {
        const auto failed = lines.matching({"could not be written", serials[i]});
        ASSERT_EQ(failed.size(), 1u) << serials[i];  // once, not at every pass
        EXPECT_EQ(failed[0].first, 75);
        // Numbered afresh: whatever the file held for it cannot be read or kept.
        EXPECT_NE(failed[0].second.find("; the board is given number " + std::to_string(i + 1) +
                                        " for this run only"),
                  std::string::npos)
            << failed[0].second;
    }
    if (GetParam().malformed) {
        EXPECT_EQ(readIni(), malformed);
        const auto parse = lines.matching({iniPath(), "line 3"});
        ASSERT_EQ(parse.size(), 1u);
        EXPECT_EQ(parse[0].first, 75);
    } else {
        EXPECT_FALSE(boost::filesystem::exists(tmp_.file("missing")));
    }
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableIniTest,
                         ::testing::Values(UnusableIni{"Malformed", true},
                                           UnusableIni{"NotWritable", false}),
                         [](const ::testing::TestParamInfo<UnusableIni>& p) {
                             return std::string(p.param.what);
                         });

}  // namespace
}  // namespace korvel::test
