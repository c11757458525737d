// Documents from outside that must not be taken: a storage document or a korvel.xml
// nested deeper than TinyXML's recursive parser can go on a thread's stack, and a
// korvel.xml that does not load or cannot be read, which Open replaces with the defaults
// but keeps aside.
// korvel-sim.so with one extended board, as in the end-to-end test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "host/configuration.h"
#include "internal_test_support.h"
#include "sim_plugin_support.h"
#include "support/bounded_call.h"
#include "support/temp_dir.h"

namespace korvel::host::testing {
namespace {

using boardsim::BoardModel;
namespace code = boardsim::code;

// Gives the plug-in documents it must refuse and checks what it does instead: the log lines at
// level 75, the korvel.xml files left on disk and the configuration in force. The first tests
// drive korvel-sim.so through host_, writing the files before load and open, because Open is what
// reads, replaces and sets them aside. The unreadable-file test calls readConfigurationFile() in
// this process, where the file operations can be swapped for failing ones. Both kinds work in a
// temporary directory, so each case starts with only the files it wrote.
std::string repeated(const std::string& part, size_t times) {
    std::string text;
    for (size_t i = 0; i < times; ++i) {
        text += part;
    }
    return text;
}

// Far deeper than a host thread's stack takes TinyXML.
std::string deepChain() {
    // The tags balance, so the text is well formed and depth is the only ground for refusing it.
    return repeated("<x>", 100000) + repeated("</x>", 100000);
}

// A configuration document naming input 0 of board 1.
std::string configNaming(const std::string& input) {
    // The name goes in unescaped, so it must hold no quotes or markup characters.
    return "<Kalo Delta=\"0\"><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Input "
           "Number=\"0\" Name=\"" +
           input + "\"/></Trigger></Device></Devices></Kalo>";
}

class UnloadableDocumentsTest : public SimPluginTest {
  protected:
    // The board is attached before any test loads the plug-in, so it is there when Open looks for
    // boards.
    void SetUp() override { extended_ = attach("1-1", BoardModel::extended(), "SIM-X1"); }

    std::string file(const std::string& name) const { return workDir_.dir().file(name); }

    // Keeps the order of the log and leaves out other levels, so a test can compare the whole list
    // and notice an extra line as well as a lacking one.
    std::vector<std::string> level75Lines() const {
        std::vector<std::string> lines;
        for (const HostRequestRecord& line : recorder_.logLines()) {
            if (line.level == 75) {
                lines.push_back(line.text());
            }
        }
        return lines;
    }

    std::shared_ptr<BoardModel> extended_;
};

TEST_F(UnloadableDocumentsTest, AStorageDocumentNestedTooDeepIsRefusedWhole) {
    startLikeServer();
    ASSERT_TRUE(waitForLog("Loaded and opened."));
    // Puts sda on port 0, so that a later order for sda shows which port the map still holds.
    host_->ioctl(2, "<Kalo><Storage><Disk Name=\"sda\" RaidPort=\"0\"/></Storage></Kalo>");
    const auto saved = korvel::test::readFile(file("korvel.xml"));
    ASSERT_TRUE(saved.has_value());
    // Drops what the start produced; the log and document checks below then see only the effects
    // of the refused documents.
    skipToNow();
    recorder_.clear();
    // Deep in the disks, and deep in the configuration part.
    const std::string documents[] = {
        "<Kalo><Storage><Disk Name=\"sda\" RaidPort=\"1\"/>" + deepChain() + "</Storage></Kalo>",
        "<Kalo><Devices ID=\"4390912\"><Device Number=\"1\"><Trigger><Input Number=\"0\" "
        "Name=\"Deep\"/></Trigger>" +
            deepChain() + "</Device></Devices></Kalo>",
    };
    for (const std::string& document : documents) {
        const CallResult result = host_->ioctl(2, document);
        // The call answers 0 even for a refused document; the refusal shows only in the log.
        EXPECT_EQ(result.after.output.wordAt(12), 0u);
    }
    EXPECT_EQ(level75Lines(),
              std::vector<std::string>(
                  2, "Korvel: storage document refused: elements nested deeper than 256"));

    // Orders posted after the documents run after anything they could have posted.
    const uint16_t rest = *extended_->point(code::RaidLed, 0);
    host_->write("<Kalo><Storage><Disk Name=\"sda\" Alarm=\"1\"/></Storage></Kalo>");
    EXPECT_TRUE(waitForPoint(*extended_, code::RaidLed, 0, static_cast<uint16_t>(rest ^ 1)))
        << "sda still on port 0";
    EXPECT_EQ(extended_->point(code::RaidLed, 1), rest);
    EXPECT_TRUE(documentTexts(kServiceConfig).empty()) << "nothing applied, nothing saved";
    EXPECT_EQ(korvel::test::readFile(file("korvel.xml")), saved);
}

// What Open makes of korvel.xml and its side files.
struct OpenCase {
    const char* name;
    // Without a value the file is not there at all; an empty string stands for a file that exists
    // with no content. The two differ, as an empty file gets a log line.
    std::optional<std::string> document;  // korvel.xml
    std::optional<std::string> backup;    // korvel.xml.bak
    std::optional<std::string> bad;       // an older korvel.xml.bad
    const char* input0;                   // the name Open gives input 0 of board 1
    // No value means that no korvel.xml.bad may exist after Open.
    std::optional<std::string> keptBad;   // korvel.xml.bad afterwards
    // The complete list in order, so an empty one asserts that Open said nothing at this level.
    std::vector<std::string> lines;       // the level-75 lines of Open
};

// GoogleTest finds this by the type of its argument and prints the case by name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kBroken = "<Kalo><Devices ID=\"4390912\">\n<Dev";
// The configuration in front is complete, so input 0 would be called "Deep" if the parser kept
// what came before the deep part.
const std::string kDeep = configNaming("Deep") + deepChain();

class KorvelXmlAtOpenTest : public UnloadableDocumentsTest,
                            public ::testing::WithParamInterface<OpenCase> {};

TEST_P(KorvelXmlAtOpenTest, ABadFileFallsBackOrIsKeptBeforeTheDefaultsReplaceIt) {
    const OpenCase& c = GetParam();
    const std::pair<const char*, const std::optional<std::string>*> files[] = {
        {"korvel.xml", &c.document}, {"korvel.xml.bak", &c.backup}, {"korvel.xml.bad", &c.bad}};
    for (const auto& [name, content] : files) {
        // The outer star reaches the optional and tests whether it holds a value; the second star
        // below takes the string. A file without a value is not created.
        if (*content) {
            korvel::test::writeFile(file(name), **content);
        }
    }
    host_->load();
    host_->open();
    const std::vector<std::string> config = documentTexts(kServiceConfig);
    ASSERT_EQ(config.size(), 2u);  // the module, then the configuration
    const std::string named = "<Input Number=\"0\" Name=\"" + std::string(c.input0) + "\"";
    EXPECT_NE(config[1].find(named), std::string::npos) << config[1];
    const auto saved = korvel::test::readFile(file("korvel.xml"));
    ASSERT_TRUE(saved.has_value());
    // Open also writes the configuration it settled on back to korvel.xml, so the file must carry
    // the same name as the document sent to the host.
    EXPECT_NE(saved->find(named), std::string::npos) << *saved;
    EXPECT_EQ(korvel::test::readFile(file("korvel.xml.bad")), c.keptBad);
    // No backup is left in any case, whether it was used, was broken or never existed.
    EXPECT_FALSE(korvel::test::readFile(file("korvel.xml.bak")).has_value());
    EXPECT_EQ(level75Lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KorvelXmlAtOpenTest,
    ::testing::Values(
        OpenCase{"TooDeepWithAGoodBackup",
                 kDeep,
                 configNaming("From backup"),
                 std::nullopt,
                 "From backup",
                 std::nullopt,
                 {}},
        OpenCase{"TooDeepAlone",
                 kDeep,
                 std::nullopt,
                 std::nullopt,
                 "Input 1",
                 kDeep,
                 {"Korvel: cannot load korvel.xml: elements nested deeper than 256; kept it as "
                  "korvel.xml.bad; the boards start with default settings"}},
        OpenCase{
            "BrokenReplacesAnOlderBadFile",
            kBroken,
            std::nullopt,
            std::string("older"),
            "Input 1",
            kBroken,
            {"Korvel: cannot load korvel.xml: Failed to read Element name (line 2); kept it as "
             "korvel.xml.bad; the boards start with default settings"}},
        OpenCase{
            "OnlyABrokenBackup",
            std::nullopt,
            kBroken,
            std::nullopt,
            "Input 1",
            kBroken,
            {"Korvel: cannot load korvel.xml.bak: Failed to read Element name (line 2); kept it "
             "as korvel.xml.bad; the boards start with default settings"}},
        OpenCase{"AnEmptyFileIsNotKept",
                 std::string(),
                 std::nullopt,
                 std::string("older"),
                 "Input 1",
                 std::string("older"),
                 {"Korvel: cannot load korvel.xml: Error document empty. (line 0); the boards "
                  "start with default settings"}},
        // Letters of its encoding before end tags, which a UTF-8 reading would take for
        // lead bytes swallowing each "<": 300 of them are no nesting.
        OpenCase{"ASingleByteEncoding",
                 "<?xml encoding=\"ISO-8859-1\"?><Kalo Delta=\"0\"><Devices "
                 "ID=\"4390912\"><Device Number=\"1\">" +
                     repeated("<Note>caf\xE9</Note>", 300) +
                     "<Trigger><Input Number=\"0\" Name=\"Latin\"/></Trigger></Device></Devices></"
                     "Kalo>",
                 std::nullopt,
                 std::nullopt,
                 "Latin",
                 std::nullopt,
                 {}},
        OpenCase{"AGoodFileKeepsAnOlderBadFile",
                 configNaming("Saved"),
                 std::nullopt,
                 std::string("older"),
                 "Saved",
                 std::string("older"),
                 {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(UnloadableDocumentsTest, AFileThatCannotBeKeptIsStillReplacedAndTheLineSaysWhy) {
    korvel::test::writeFile(file("korvel.xml"), kBroken);
    ASSERT_EQ(::mkdir(file("korvel.xml.bad").c_str(), 0755), 0);
    host_->load();
    host_->open();
    EXPECT_EQ(level75Lines(),
              std::vector<std::string>{
                  "Korvel: cannot load korvel.xml: Failed to read Element name (line 2); cannot "
                  "keep it as korvel.xml.bad: rename error 21 (Is a directory); the boards start "
                  "with default settings"});
    const auto saved = korvel::test::readFile(file("korvel.xml"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->find("<Input Number=\"0\" Name=\"Input 1\""), std::string::npos) << *saved;
    EXPECT_EQ(workDir_.dir().names(),
              (std::vector<std::string>{"korvel.xml", "korvel.xml.bad", "usbdio"}));
}

// What stands at korvel.xml's name may be no file, or a file far too large to be one of
// ours: Open neither waits on it (a FIFO's open would block for good) nor reads it; it is
// moved aside whole as korvel.xml.bad, and the boards start with the defaults.
TEST_F(UnloadableDocumentsTest, AKorvelXmlThatIsNoFileOrTooLargeIsMovedAsideUnread) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        mode_t kind;
        std::string why;
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, S_IFIFO,
         "korvel.xml is a FIFO, not a file"},
        {"too large",
         [](const std::string& p) {
             korvel::test::writeFile(p, configNaming("Huge"));
             ASSERT_EQ(::truncate(p.c_str(), 50 * 1024 * 1024), 0);
         },
         S_IFREG, "korvel.xml has 52428800 bytes, more than the 16777216 read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        workDir_.dir().clear();
        c.make(file("korvel.xml"));
        recorder_.clear();
        ASSERT_TRUE(korvel::test::readerFinishesWithin({file("korvel.xml")}, [this] {
            host_->load();
            host_->open();
        })) << "Open waited on korvel.xml";
        EXPECT_EQ(level75Lines(),
                  std::vector<std::string>{"Korvel: cannot load korvel.xml: " + c.why +
                                           "; kept it as korvel.xml.bad; the boards start with "
                                           "default settings"});
        struct stat st;
        ASSERT_EQ(::lstat(file("korvel.xml.bad").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, c.kind);
        const auto saved = korvel::test::readFile(file("korvel.xml"));
        ASSERT_TRUE(saved.has_value());
        EXPECT_NE(saved->find("<Input Number=\"0\" Name=\"Input 1\""), std::string::npos);
        host_->close();
        host_->unload();
    }
}

// A save that cannot even create its pending file says why in the system's words, and
// what stands in the way.
TEST_F(UnloadableDocumentsTest, ASaveThatFailsSaysWhyInTheSystemsWords) {
    ASSERT_EQ(::mkdir(file("korvel.xml.pending").c_str(), 0755), 0);
    host_->load();
    host_->open();
    const std::vector<std::string> lines = level75Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "Korvel: cannot save korvel.xml: create error 21 (Is a directory): "
              "korvel.xml.pending is a directory, not a file");
    EXPECT_FALSE(korvel::test::readFile(file("korvel.xml")).has_value());
}

// A FIFO as usbdio.ini: Open does not wait on it; the board is opened, numbered for this
// run only, and the line says what stands there.
TEST_F(UnloadableDocumentsTest, AnIniFileThatIsAFifoDoesNotHoldOpen) {
    ASSERT_EQ(::mkdir(file("usbdio").c_str(), 0755), 0);
    const std::string ini = file("usbdio/usbdio.ini");
    ASSERT_EQ(::mkfifo(ini.c_str(), 0644), 0);
    ASSERT_TRUE(korvel::test::readerFinishesWithin({ini}, [this] {
        host_->load();
        host_->open();
    })) << "Open waited on usbdio.ini";
    const std::vector<std::string> lines = level75Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0],
              "Board INI file usbdio/usbdio.ini cannot be used (usbdio/usbdio.ini is a FIFO, not a "
              "file): it is left unchanged, and board numbers hold for this run only");
    const std::vector<std::string> config = documentTexts(kServiceConfig);
    ASSERT_EQ(config.size(), 2u);
    EXPECT_NE(config[1].find("<Device Number=\"1\""), std::string::npos) << config[1];
    struct stat st;
    ASSERT_EQ(::lstat(ini.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// korvel.xml.bad is written over with a broken file's bytes: a link at that name must
// not lend the copy its target's set-user-ID mode, nor lead the write to the target.
TEST_F(UnloadableDocumentsTest, TheKeptCopyTakesNoModeFromALinkAtItsName) {
    korvel::test::writeFile(file("korvel.xml"), kBroken);
    const std::string target = file("setuid-program");
    korvel::test::writeFile(target, "program");
    ASSERT_EQ(::chmod(target.c_str(), 04755), 0);
    ASSERT_EQ(::symlink(target.c_str(), file("korvel.xml.bad").c_str()), 0);
    host_->load();
    host_->open();
    struct stat st;
    ASSERT_EQ(::lstat(file("korvel.xml.bad").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07000, 0u) << std::oct << st.st_mode;
    EXPECT_EQ(korvel::test::readFile(file("korvel.xml.bad")), kBroken);
    EXPECT_EQ(korvel::test::readFile(target), "program");
}

// Reports a read that got nothing, with the cause in errno; the buffer stays untouched.
std::size_t failingRead(void*, std::size_t, std::FILE*) {
    errno = EIO;
    return 0;
}

// A disk that fails every read of a document while an instance lives; permissions would
// not do, as the tests run as root.
class FailingReads {
  public:
    // Starts from a copy of the real operations and replaces only the read, so the rename that
    // moves the file aside still works.
    FailingReads() : ops_(realFileOps()) {
        ops_.read = failingRead;
        setFileOps(&ops_);
    }
    // Takes the pointer to ops_ back before ops_ is destroyed.
    ~FailingReads() { setFileOps(nullptr); }
    // The address of ops_ is registered for as long as the object lives, and a copy's destructor
    // would end the failing reads early.
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;

  private:
    FileOps ops_;
};

// korvel.xml exists but cannot be read: Open's read of it, through the plug-in's own
// objects, since the file operations of korvel-sim.so cannot be reached from here.
struct UnreadableCase {
    const char* name;
    bool olderBad;     // an older korvel.xml.bad is there
    bool badIsADir;    // korvel.xml.bad is a directory, so the file cannot be kept
    const char* kept;  // the end of the level-75 line's middle part
};

void PrintTo(const UnreadableCase& c, std::ostream* out) {
    *out << c.name;
}

// Works on the plug-in objects linked into this test, with the temporary directory as the working
// directory, where korvel.xml is looked up.
class UnreadableKorvelXmlTest : public korvel::testing::LoadedPluginTest,
                                public ::testing::WithParamInterface<UnreadableCase> {
  protected:
    InTempWorkingDirectory workDir_;
};

TEST_P(UnreadableKorvelXmlTest, IsMovedAsideWholeBeforeTheDefaultsReplaceIt) {
    const UnreadableCase& c = GetParam();
    const korvel::test::TempDir& dir = workDir_.dir();
    const std::string saved = configNaming("Unread");
    korvel::test::writeFile(dir.file("korvel.xml"), saved);
    if (c.olderBad) {
        korvel::test::writeFile(dir.file("korvel.xml.bad"), "older");
    }
    if (c.badIsADir) {
        ASSERT_EQ(::mkdir(dir.file("korvel.xml.bad").c_str(), 0755), 0);
    }
    std::unique_ptr<TiXmlDocument> document;
    {
        FailingReads failingReads;
        document = readConfigurationFile();
    }
    EXPECT_EQ(document->FirstChild(), nullptr);
    std::vector<std::string> lines;
    for (const HostRequestRecord& line : recorder_.logLines()) {
        if (line.level == 75) {
            lines.push_back(line.text());
        }
    }
    EXPECT_EQ(lines, std::vector<std::string>{"Korvel: cannot load korvel.xml: Failed to open "
                                              "file (Input/output error); " +
                                              std::string(c.kept) +
                                              "; the boards start with default settings"});
    if (c.badIsADir) {
        EXPECT_EQ(korvel::test::readFile(dir.file("korvel.xml")), saved);
    } else {
        EXPECT_EQ(korvel::test::readFile(dir.file("korvel.xml.bad")), saved);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"korvel.xml.bad"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableKorvelXmlTest,
    ::testing::Values(
        UnreadableCase{"Alone", false, false, "kept it as korvel.xml.bad"},
        UnreadableCase{"ReplacesAnOlderBadFile", true, false, "kept it as korvel.xml.bad"},
        UnreadableCase{"BadIsADirectory", false, true,
                       "cannot keep it as korvel.xml.bad: rename error 21 (Is a directory)"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::host::testing
