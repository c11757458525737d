// IniFile on real files in a private temporary directory.
#include "device/ini_file.h"

#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/temp_dir.h"

namespace fs = boost::filesystem;
using korvel::IniFile;

namespace {

class IniFileTest : public ::testing::Test {
  protected:
    void writeFile(const std::string& text) const { korvel::test::writeFile(path_, text); }
    std::string readFile() const { return korvel::test::readFile(path_).value_or(""); }
    // Names of everything in the directory, to see that no temporary file stays behind.
    std::set<std::string> entries() const {
        const auto names = tmp_.names();
        return {names.begin(), names.end()};
    }

    korvel::test::TempDir tmp_{"korvel-ini"};
    fs::path dir_{tmp_.path()};
    std::string path_ = tmp_.file("usbdio.ini");
};

TEST_F(IniFileTest, MissingFileReadsDefaultsCreatesParentAndFirstSetCreatesFile) {
    const std::string nested = (dir_ / "usbdio" / "usbdio.ini").string();
    IniFile file(nested);
    EXPECT_TRUE(fs::is_directory(dir_ / "usbdio"));
    EXPECT_FALSE(fs::exists(nested));
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
    EXPECT_EQ(file.getInt("device0", "outputs", -1), -1);

    ASSERT_TRUE(file.set("device0", "serial", "S1"));
    EXPECT_EQ(file.get("device0", "serial", "-1"), "S1");
    EXPECT_EQ(IniFile(nested).get("device0", "serial", "-1"), "S1");
}

TEST_F(IniFileTest, ParentIsCreatedOneLevelOnlyAndSetThenFails) {
    const std::string deep = (dir_ / "a" / "b" / "usbdio.ini").string();
    IniFile file(deep);
    EXPECT_FALSE(fs::exists(dir_ / "a"));
    EXPECT_FALSE(file.set("device0", "serial", "S1"));
    // The tree still mirrors the (absent) file.
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
}

TEST_F(IniFileTest, GetIntReadsLikeAnInputStream) {
    writeFile("[d]\nabc=abc\nnum3x=3x\nneg=-5\nplus=+4\nempty=\nbig=99999999999\nspaced=7 8\n");
    const IniFile file(path_);
    const struct {
        const char* key;
        int expected;
    } cases[] = {
        {"abc", 0},   {"num3x", 3},    {"neg", -5},      {"plus", 4},
        {"empty", 0}, {"missing", 42}, {"big", INT_MAX}, {"spaced", 7},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(file.getInt("d", c.key, 42), c.expected) << c.key;
    }
}

TEST_F(IniFileTest, BlanksAroundKeysAndValuesAreRemoved) {
    writeFile("[ device0 ]\n   serial   =   AB C   \n\ttype\t=\tX\t\n");
    const IniFile file(path_);
    EXPECT_EQ(file.get("device0", "serial", "-1"), "AB C");
    EXPECT_EQ(file.get("device0", "type", ""), "X");
    EXPECT_TRUE(file.has("device0", "type"));
    EXPECT_FALSE(file.has("device0", "name"));
}

TEST_F(IniFileTest, NewKeysGoToTheEndOfTheirSectionAndNewSectionsToTheEnd) {
    writeFile("top=1\n[device0]\nserial=A\n[device1]\nserial=B\n");
    IniFile file(path_);
    ASSERT_TRUE(file.set("device0", "type", "T"));
    ASSERT_TRUE(file.set("device3", "serial", "C"));
    ASSERT_TRUE(file.set("device1", "serial", "B2"));
    EXPECT_EQ(readFile(),
              "top=1\n[device0]\nserial=A\ntype=T\n[device1]\nserial=B2\n[device3]\nserial=C\n");
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
}

// Texts that the parser takes as plain data read back as written.
TEST_F(IniFileTest, ValuesWithInnerBlanksAndIniPunctuationReadBack) {
    const std::string values[] = {
        "", "a b", "x=y=z", ";not a comment", "#nor this", "[device9]", "a]b", "\xc3\xa9t\xc3\xa9",
    };
    IniFile file(path_);
    for (const std::string& value : values) {
        ASSERT_TRUE(file.set("device0", "serial", value)) << value;
        EXPECT_EQ(IniFile(path_).get("device0", "serial", "-1"), value);
    }
}

// Everything that would not read back as itself is refused, and the file stays as it was.
TEST_F(IniFileTest, TextsThatWouldNotReadBackAreRefused) {
    const std::string original = "[device0]\nserial=A\n";
    const struct {
        std::string section, key, value;
    } cases[] = {
        // An injected line break would add a section (duplicates make the file unreadable).
        {"device0", "serial", "X\n[device0]\nserial=Y"},
        {"device0", "serial", "X\r"},
        {"device0", "serial", "a\tb"},
        {"device0", "serial", std::string("a\0b", 3)},
        {"device0", "serial", "a\x7f"},
        {"device0", "serial", " lead"},
        {"device0", "serial", "trail "},
        {"device0", "", "v"},
        {"device0", " k", "v"},
        {"device0", "k ", "v"},
        {"device0", "a=b", "v"},
        {"device0", "[k", "v"},
        {"device0", "k]", "v"},
        {"device0", "a[b", "v"},
        {"device0", ";k", "v"},
        {"device0", "#k", "v"},
        {"device0", "a.b", "v"},
        {"device0", "a\nb", "v"},
        {"", "k", "v"},
        {" s", "k", "v"},
        {"s ", "k", "v"},
        {"a]b", "k", "v"},
        {"[a", "k", "v"},
        {"a=b", "k", "v"},
        {"a.b", "k", "v"},
        {"a\nb", "k", "v"},
    };
    for (const auto& c : cases) {
        writeFile(original);
        IniFile file(path_);
        EXPECT_FALSE(file.set(c.section, c.key, c.value))
            << "[" << c.section << "] " << c.key << "=" << c.value;
        EXPECT_EQ(readFile(), original);
        EXPECT_EQ(file.get("device0", "serial", "-1"), "A");
    }
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});
}

// A file that exists but does not parse is left for its owner to mend: reads give
// defaults and no set may replace it with a file holding only the new key.
TEST_F(IniFileTest, MalformedOrUnreadableFileIsNeverOverwritten) {
    const std::string malformed[] = {
        "[device0]\nserial=A\nserial=B\n",           // duplicate key
        "[device0]\nserial=A\n[device0]\ntype=T\n",  // duplicate section
        "[device0]\nserial=A\n[device1\n",           // cut short
        "[device0]\nserial=A\njust some words\n",    // no '='
        "[device0]\n=A\n",                           // no key
    };
    for (const std::string& text : malformed) {
        writeFile(text);
        IniFile file(path_);
        EXPECT_EQ(file.get("device0", "serial", "-1"), "-1") << text;
        EXPECT_FALSE(file.set("device1", "serial", "S")) << text;
        EXPECT_EQ(readFile(), text);
    }
    EXPECT_EQ(entries(), std::set<std::string>{"usbdio.ini"});

    fs::remove(path_);
    fs::create_directory(path_);  // exists, cannot be read as a file
    IniFile directory(path_);
    EXPECT_FALSE(directory.set("device0", "serial", "S"));
    EXPECT_TRUE(fs::is_directory(path_));
}

// A tree the INI writer cannot express (a top-level key and a section of one name) is
// refused before anything is written.
TEST_F(IniFileTest, TreeThatCannotBeWrittenIsRefused) {
    const std::string original = "device0=loose\n[device1]\nserial=B\n";
    writeFile(original);
    IniFile file(path_);
    EXPECT_FALSE(file.set("device0", "serial", "A"));
    EXPECT_EQ(readFile(), original);
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
    EXPECT_TRUE(file.set("device1", "type", "T"));
    EXPECT_EQ(readFile(), "device0=loose\n[device1]\nserial=B\ntype=T\n");
}

TEST_F(IniFileTest, RewriteKeepsPermissionBits) {
    writeFile("[device0]\nserial=A\n");
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    IniFile file(path_);
    ASSERT_TRUE(file.set("device0", "type", "T"));
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFileTest, LoadReplacesPreviousContents) {
    writeFile("[device0]\nserial=A\n");
    IniFile file(path_);
    const std::string other = (dir_ / "other.ini").string();
    file.load(other);
    EXPECT_EQ(file.path(), other);
    EXPECT_EQ(file.get("device0", "serial", "-1"), "-1");
    ASSERT_TRUE(file.set("device5", "serial", "E"));
    EXPECT_EQ(readFile(), "[device0]\nserial=A\n");
}

}  // namespace
