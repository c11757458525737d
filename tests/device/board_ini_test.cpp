// Board settings in the INI file, on real files in a private temporary directory.
#include "device/board_ini.h"

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "link/result_code.h"
#include "support/temp_dir.h"

namespace fs = boost::filesystem;
using namespace korvel;

namespace {

// Checks how board records and section lookups map onto the text of the board INI file. SetUp
// points the process-wide INI path at a file under the test's own temporary root, so readBoardIni
// and writeBoardIni, which take only a section number, work on that file. Tests put raw text
// there, make the call, then compare the returned record or the file's text. TearDown restores the
// default path, which the path test outside the fixture expects to find.
class BoardIniTest : public ::testing::Test {
  protected:
    void SetUp() override { setBoardIniPath(path_); }
    void TearDown() override { setBoardIniPath(kBoardIniPath); }

    void writeFile(const std::string& text) const {
        // The fixture starts without this directory, so a test that never writes sees neither file
        // nor directory. An existing directory is no error here.
        fs::create_directory(dir_);
        test::writeFile(path_, text);
    }
    // A missing file and an empty one both read as "".
    std::string readFile() const { return test::readFile(path_).value_or(""); }
    // Everything in the directory but the writers' lock file, which stays by design.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        // Throws if the directory does not exist, so call it only after something has created it.
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name != "usbdio.ini.lock") {
                names.insert(name);
            }
        }
        return names;
    }

    // These three initialise in declaration order, each from the one before; keep that order.
    test::TempDir root_{"korvel-boardini"};
    fs::path dir_ = fs::path(root_.path()) / "usbdio";
    std::string path_ = (dir_ / "usbdio.ini").string();
};

TEST(BoardIniPath, DefaultsToTheSystemFile) {
    EXPECT_EQ(boardIniPath(), "/etc/usbdio/usbdio.ini");
}

TEST(SectionName, IsDeviceFollowedByTheDecimalNumber) {
    EXPECT_EQ(sectionName(0), "device0");
    EXPECT_EQ(sectionName(12), "device12");
}

TEST_F(BoardIniTest, NoFileAndNoDirectoryGiveTheFreshRecordAndCreateTheDirectory) {
    BoardIniRecord record;
    // Stale values show that the read resets the whole record instead of filling in only what it
    // finds.
    record.name = "stale";
    record.limits.fill(7);
    EXPECT_EQ(readBoardIni(0, record), 0);
    EXPECT_EQ(record.name, "");
    for (int32_t limit : record.limits) {
        EXPECT_EQ(limit, -1);
    }
    EXPECT_TRUE(fs::is_directory(dir_));
    // Reading may create the directory but never the file itself.
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(BoardIniTest, LimitsAreReadLikeStreamIntegers) {
    writeFile(
        "[device0]\nname = Front door \ninputs=3x\noutputs=abc\nbuttons=-5\npoe_maxpower=12\n");
    BoardIniRecord record;
    EXPECT_EQ(readBoardIni(0, record), 0);
    // The blanks around the value go, the inner one stays.
    EXPECT_EQ(record.name, "Front door");
    // Parsing stops at the first non-digit, so "3x" gives 3. "abc" gives 0, not the -1 of an
    // absent key.
    EXPECT_EQ(record.limits[IoInputs], 3);
    EXPECT_EQ(record.limits[IoOutputs], 0);
    EXPECT_EQ(record.limits[IoButtons], -5);
    EXPECT_EQ(record.limits[IoPoeMaxPower], 12);
    EXPECT_EQ(record.limits[IoRaidLeds], -1);

    // The same record is reused, so "Front door" and 3 must be cleared.
    EXPECT_EQ(readBoardIni(1, record), 0);  // no such section
    EXPECT_EQ(record.name, "");
    EXPECT_EQ(record.limits[IoInputs], -1);
}

// Every section enumeration may write, device10 and beyond included: an eleventh board's
// section is found as the first ten are. Only the spelling sectionName writes counts.
TEST_F(BoardIniTest, FindIniIndexComparesWholeSerialsInEveryDeviceSection) {
    writeFile(
        "[device12]\nserial=S\n[device2]\nserial=S\n[device5]\nserial=S\n[device13]\nserial=T\n"
        "[device3]\nserial=  PRE  \n[device4]\ntype=only a type\n[device07]\nserial=Z\n"
        "[device-1]\nserial=Z\n[device+8]\nserial=Z\n[Device9]\nserial=Z\n[device]\nserial=Z\n"
        "[device99999999999]\nserial=Z\n");
    const IniFile file(path_);
    const struct {
        const char* serial;
        int32_t expected;
    } cases[] = {
        {"S", 2},                              // the smallest of three sections
        {"T", 13},                             // beyond device9
        {"Z", -1},                             // no section spelled as enumeration writes
        {"PRE", 3},                            // blanks around the value removed by the parser
        {"PREFIX", -1},                        // a section holding a prefix does not match
        {"PR", -1},     {"", -1}, {"-1", -1},  // a section without a serial belongs to no board
    };
    for (const auto& c : cases) {
        EXPECT_EQ(findIniIndex(file, c.serial), c.expected) << c.serial;
    }
}

TEST_F(BoardIniTest, WriteAddsTheSectionAfterTheOthersWithNameFirstInTypeOrder) {
    writeFile("[device0]\nserial=A\ntype=T\n");
    BoardIniRecord record;
    record.name = "Gate";
    record.limits[IoOutputs] = 2;
    record.limits[IoPoeMaxPower] = 30;
    EXPECT_EQ(writeBoardIni(1, record), 0);
    // Limits left unset are written out as -1, the value an absent key also reads as.
    EXPECT_EQ(readFile(),
              "[device0]\nserial=A\ntype=T\n"
              "[device1]\nname=Gate\ninputs=-1\noutputs=2\nbuttons=-1\npsalarms=-1\n"
              "raidleds=-1\nwatchdog=-1\npoe_enable=-1\npoe_reset=-1\npoe_status=-1\n"
              "poe_voltage=-1\npoe_current=-1\npoe_temperature=-1\npoe_maxpower=30\n");
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});

    BoardIniRecord back;
    EXPECT_EQ(readBoardIni(1, back), 0);
    EXPECT_EQ(back.name, "Gate");
    EXPECT_EQ(back.limits, record.limits);
}

// A name that would break the file is refused; the limits are still written.
TEST_F(BoardIniTest, WriteWithABrokenNameFailsButWritesTheLimits) {
    writeFile("[device0]\nserial=A\n");
    BoardIniRecord record;
    // Stored raw, these line breaks would open a second device0 section, and a duplicate section
    // makes the file unparseable.
    record.name = "Gate\n[device0]\nserial=B";
    record.limits[IoInputs] = 4;
    EXPECT_EQ(writeBoardIni(0, record), ConfigFileFailed);
    const IniFile file(path_);
    EXPECT_EQ(file.get("device0", "serial", ""), "A");
    // The name is dropped whole, not cut at its first line break.
    EXPECT_FALSE(file.has("device0", "name"));
    EXPECT_EQ(file.getInt("device0", "inputs", -1), 4);
}

// One hand-edit typo must not cost every board its section.
TEST_F(BoardIniTest, WriteOnAMalformedFileFailsAndLeavesItAlone) {
    // The repeated serial in device0 makes the entire file malformed, although device1 is well
    // formed.
    const std::string text = "[device0]\nserial=A\nserial=A\n[device1]\nserial=B\n";
    writeFile(text);
    BoardIniRecord record;
    record.name = "Gate";
    EXPECT_EQ(writeBoardIni(2, record), ConfigFileFailed);
    EXPECT_EQ(readFile(), text);
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
    BoardIniRecord back;
    // Unlike the write, a read of the malformed file reports success and gives an empty name.
    EXPECT_EQ(readBoardIni(1, back), 0);
    EXPECT_EQ(back.name, "");
}

}  // namespace
