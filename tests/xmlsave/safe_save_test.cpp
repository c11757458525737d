// The save and the load with backup on real files: the states a save leaves, the failures
// it reports, and what a load makes of every set of files.
#include "xmlsave/safe_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "base/file_read.h"
#include "support/bounded_call.h"
#include "xml_fixture.h"

namespace korvel {
namespace {

using test::Call;
using test::Op;
using test::Probe;
using test::ProbeScope;
using test::readFile;
using test::sampleDocument;
using test::sampleText;
using test::TempDir;
using test::writeFile;

using Files = std::map<std::string, std::string>;

// Runs saves and loads against real files in a temporary directory and compares every name and
// content left there. A save passes through a pending file and a backup beside the document, and a
// load falls back to that backup, so the tests set up any of the three names, make one call and
// check the resulting state. Failures come from a Probe that numbers the file calls of a save,
// from real permissions, or from odd things standing at one of the names. Calls that could block
// run in a child process.
class SafeSaveTest : public ::testing::Test {
  protected:
    std::string doc() const { return dir.file("korvel.xml"); }
    std::string pending() const { return doc() + ".pending"; }
    std::string backup() const { return doc() + ".bak"; }

    // Takes a snapshot of the whole directory, so that one comparison checks the contents and also
    // that no other file was left behind. An entry that cannot be read stays in the map with a
    // marker text instead of dropping out unnoticed.
    Files files() const {
        Files result;
        for (const std::string& name : dir.names()) {
            result[name] = readFile(dir.file(name)).value_or("<unreadable>");
        }
        return result;
    }

    // GoogleTest builds a new fixture for each test, so no files carry over between tests. Tests
    // that loop over cases share this directory and have to clear it themselves.
    TempDir dir;
};

// A document carrying an error from an earlier operation.
TiXmlDocument documentWithStaleError(int version) {
    // The parse error set here is one that no save produces. A test can therefore tell whether a
    // save left the error state alone, as a successful one must, or replaced it with its own.
    TiXmlDocument doc = sampleDocument(version);
    doc.SetError(TiXmlBase::TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    return doc;
}

// A failed save sets TinyXML's own open error, whatever step failed. The precise cause is only in
// the separate text argument, which the callers check themselves.
void expectOpenFileError(const TiXmlDocument& doc) {
    EXPECT_TRUE(doc.Error());
    EXPECT_EQ(doc.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
    EXPECT_STREQ(doc.ErrorDesc(), "Failed to open file");
}

TEST_F(SafeSaveTest, FirstSaveLeavesOnlyTheDocumentAndKeepsTheErrorState) {
    TiXmlDocument doc = documentWithStaleError(1);
    // The local doc hides the fixture's method of that name, so the path has to be asked for
    // through this.
    ASSERT_TRUE(saveFileSafely(doc, this->doc()));
    EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(1)}}));
    EXPECT_EQ(doc.ErrorId(), TiXmlBase::TIXML_ERROR_PARSING_ELEMENT);
}

TEST_F(SafeSaveTest, SaveReplacesTheDocumentAndClearsLeftovers) {
    writeFile(this->doc(), sampleText(1));
    writeFile(backup(), sampleText(0));
    // The stale pending text is shorter than the new document and not valid XML, so any of it
    // surviving would show in the comparison below.
    writeFile(pending(), "<Kalo><Dev");  // an interrupted earlier save
    TiXmlDocument doc = sampleDocument(2);
    ASSERT_TRUE(saveFileSafely(doc, this->doc()));
    EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(2)}}));
}

TEST_F(SafeSaveTest, PrintsIndentedWithUnixLineEndsAndNoByteOrderMark) {
    writeFile(this->doc(),
              "\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<Kalo Delta=\"0\"><Devices "
              "ID=\"4390912\"><Device Number=\"1\"/></Devices></Kalo>");
    TiXmlDocument doc;
    // TinyXML remembers that a loaded file began with a byte order mark and its own SaveFile
    // writes the mark again. Loading the text from a file, instead of building the document in
    // memory, sets that flag, which the save must not follow.
    ASSERT_TRUE(doc.LoadFile(this->doc()));
    ASSERT_TRUE(saveFileSafely(doc, this->doc()));
    EXPECT_EQ(readFile(this->doc()),
              "<?xml version=\"1.0\" ?>\n"
              "<Kalo Delta=\"0\">\n"
              "    <Devices ID=\"4390912\">\n"
              "        <Device Number=\"1\" />\n"
              "    </Devices>\n"
              "</Kalo>\n");
}

// The data reaches the disk before any rename, and the directory after the renames and
// before the old version goes; a relative path is synced through its working directory.
TEST_F(SafeSaveTest, SyncsThePendingFileBeforeTheExchangeAndTheDirectoryAfterIt) {
    writeFile(this->doc(), sampleText(1));
    // The working directory belongs to the whole process, so it is put back before the result of
    // the save is asserted. A failed save then cannot leave later tests running in the temporary
    // directory.
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    Probe probe;
    bool saved;
    {
        ProbeScope scope(probe);
        TiXmlDocument doc = sampleDocument(2);
        saved = saveFileSafely(doc, "korvel.xml");
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
    ASSERT_TRUE(saved);

    std::vector<std::string> trace;
    for (const Call& call : probe.calls) {
        // The table is indexed by the numeric value of Op, so its entries must stay in the order
        // of that enum. Only a rename has a second path, which is added after the first.
        static const char* const names[] = {"open",  "write",  "flush",  "sync",
                                            "close", "unlink", "rename", "syncdir"};
        trace.push_back(std::string(names[static_cast<int>(call.op)]) + " " + call.path +
                        (call.to.empty() ? "" : " " + call.to));
    }
    // The positions in this list, 0 to 9, are the call numbers that the failure tests inject at.
    // If the save gains or loses a call, those numbers have to move with it. The first unlink is
    // made even though there is no backup here, and its failure does not stop the save.
    const std::vector<std::string> expected = {"open korvel.xml.pending",
                                               "write korvel.xml.pending",
                                               "flush korvel.xml.pending",
                                               "sync korvel.xml.pending",
                                               "close korvel.xml.pending",
                                               "unlink korvel.xml.bak",
                                               "rename korvel.xml korvel.xml.bak",
                                               "rename korvel.xml.pending korvel.xml",
                                               "syncdir .",
                                               "unlink korvel.xml.bak"};
    EXPECT_EQ(trace, expected);
    // Call 1 is the write, and its data is the complete text, so the document goes out in a single
    // call.
    EXPECT_EQ(probe.calls[1].data, sampleText(2));
    EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(2)}}));
}

// One failing call of a save over an existing document and a stale backup. The calls are
// numbered as in the trace above.
struct FailureCase {
    const char* name;
    std::size_t call;  // the call that fails
    int error;
    // True for failures that the save tolerates. The error text is then not compared, so such
    // cases leave it empty.
    bool saved;
    const char* text;  // expected error text; a short write's is computed
};

// A save makes calls 0 to 9, so injecting at 99 never matches one. The value only marks the case
// for which the test sets a write limit.
constexpr std::size_t kShortWrite = 99;  // no call fails, the write hands on 7 bytes less

// GoogleTest finds this by name and prints the case's name in its messages, where it would
// otherwise dump the bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) {
    *out << c.name;
}

class SaveFailureTest : public SafeSaveTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs one save with one fault and checks the error, the text and the files. The stale backup
// holds version 0, the document version 1 and the new text version 2, so the content of a file
// tells which step put it there.
TEST_P(SaveFailureTest, ReportsTheCauseAndKeepsTheDocument) {
    const FailureCase& c = GetParam();
    writeFile(doc(), sampleText(1));
    writeFile(backup(), sampleText(0));
    const std::string newText = sampleText(2);

    Probe probe;
    probe.inject = test::failCall(c.call, c.error);
    const bool shortWrite = c.call == kShortWrite;
    if (shortWrite) {
        probe.writeLimit = newText.size() - 7;
    }
    // The document starts with another error, so the check for the open error passes only if the
    // failing save replaces it.
    TiXmlDocument document = documentWithStaleError(2);
    std::string text;
    bool saved;
    {
        ProbeScope scope(probe);
        saved = saveFileSafely(document, doc(), &text);
    }
    // The snapshot is taken before anything is loaded, because a load may itself delete or rename
    // files. The pending file must be gone after each case, whether the save succeeded or not.
    const Files after = files();
    EXPECT_EQ(after.count("korvel.xml.pending"), 0u);
    if (c.saved) {
        EXPECT_TRUE(saved);
        EXPECT_EQ(after.at("korvel.xml"), newText);
        EXPECT_EQ(test::loadedText(doc()), newText);
        // The directory is listed again here because the load on the line before cleans up a
        // backup that the save may have left. The earlier snapshot could still show one.
        EXPECT_EQ(files(), (Files{{"korvel.xml", newText}}));
        return;
    }
    EXPECT_FALSE(saved);
    expectOpenFileError(document);
    // For a text of 200 bytes, the limit lets 193 through and the message reads "only wrote 193 of
    // 200 bytes".
    EXPECT_EQ(text, shortWrite ? "only wrote " + std::to_string(newText.size() - 7) + " of " +
                                     std::to_string(newText.size()) + " bytes"
                               : std::string(c.text));
    // When the rename at call 7 fails, call 6 has already moved the document to the backup name.
    // Finding version 1 under its own name, with no load in between, shows that the save moved it
    // back.
    EXPECT_EQ(after.at("korvel.xml"), sampleText(1));
    // Calls 0 to 4 are the open, write, flush, sync and close of the pending file. Each recorded
    // call, including any clean-up after the failure, must name that file only.
    if (c.call <= 4) {  // the write failed: document and backup are not touched
        EXPECT_EQ(after.at("korvel.xml.bak"), sampleText(0));
        for (const Call& call : probe.calls) {
            EXPECT_EQ(call.path, pending()) << "touched " << call.path;
        }
    }
}

// The numbers follow the trace of a full save: 5 deletes the old backup, 6 moves the document to
// the backup name, 7 moves the pending file into place and 8 syncs the directory. ENOENT at 5 or 6
// is no failure, since a first save has neither file. A failed sync at 8 still counts as saved,
// because both renames are done by then. GoogleTest builds test names from the case names, so
// these must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, SaveFailureTest,
    ::testing::Values(
        FailureCase{"CreateDenied", 0, EACCES, false, "create error 13 (Permission denied)"},
        FailureCase{"WriteDiskFull", 1, ENOSPC, false, "write error 28 (No space left on device)"},
        FailureCase{"ShortWrite", kShortWrite, 0, false, ""},
        FailureCase{"FlushDiskFull", 2, ENOSPC, false, "write error 28 (No space left on device)"},
        FailureCase{"SyncFails", 3, EIO, false, "write error 5 (Input/output error)"},
        FailureCase{"CloseDiskFull", 4, ENOSPC, false, "close error 28 (No space left on device)"},
        FailureCase{"BackupDeleteFails", 5, EIO, false, "xml file swap failed"},
        FailureCase{"BackupMissing", 5, ENOENT, true, ""},
        FailureCase{"DocumentRenameFails", 6, EIO, false, "xml file swap failed"},
        FailureCase{"DocumentMissing", 6, ENOENT, true, ""},
        FailureCase{"PendingRenameFails", 7, EIO, false, "xml file swap failed"},
        FailureCase{"DirectorySyncFails", 8, EIO, true, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// The last delete is not part of the exchange: a backup it leaves is cleaned by the load.
TEST_F(SafeSaveTest, BackupThatCannotBeDeletedAfterTheExchangeIsCleanedByTheLoad) {
    writeFile(doc(), sampleText(1));
    Probe probe;
    probe.inject = test::failCall(9, EIO);
    TiXmlDocument document = sampleDocument(2);
    {
        ProbeScope scope(probe);
        ASSERT_TRUE(saveFileSafely(document, doc()));
    }
    // The backup holds version 1 because the exchange moved the old document there. The load must
    // prefer the document: falling back to the backup here would undo a completed save.
    EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(2)}, {"korvel.xml.bak", sampleText(1)}}));
    EXPECT_EQ(test::loadedText(doc()), sampleText(2));
    EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(2)}}));
}

// The real permission check, which root passes by: a child process without privileges
// does the save.
TEST_F(SafeSaveTest, DirectoryWithoutWritePermissionGivesCreateError) {
    writeFile(doc(), sampleText(1));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Root ignores permission bits, so its child switches to an unprivileged id, and mode 0755
    // lets that id enter the directory but not create files in it. Any other user just loses its
    // own write permission through 0555.
    const bool root = geteuid() == 0;
    if (!root) {
        ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
    } else {
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(out[0]);
        std::string text = "no privilege drop";
        // The group is changed first, because after giving up the root user id the process may no
        // longer change its groups.
        if (!root || (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0)) {
            TiXmlDocument document = sampleDocument(2);
            text = saveFileSafely(document, doc(), &text) ? "saved" : text;
        }
        (void)!write(out[1], text.data(), text.size());
        // Leaves without running destructors or exit handlers, which belong to the parent's copy
        // of the test and must run only there.
        _exit(0);
    }
    // The parent has to close its own copy of the write end, or the read loop below would never
    // see the end of the data.
    close(out[1]);
    std::string text;
    char buffer[128];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Gives the owner write permission again, without which the files in the directory could not
    // be removed.
    chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(text, "create error 13 (Permission denied)");
    EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(1)}}));
}

// A file the process may not read says why it did not load (the real permission check,
// which root passes by: a child process without privileges does the load).
TEST_F(SafeSaveTest, AFileThatMayNotBeReadSaysWhy) {
    writeFile(doc(), sampleText(1));
    const bool root = geteuid() == 0;
    // Under root, mode 0600 keeps the file from the unprivileged child. Without root, the child is
    // still the owner, so only mode 0 shuts it out. The directory stays open to both, so the
    // refusal comes from the file itself.
    ASSERT_EQ(chmod(doc().c_str(), root ? 0600 : 0), 0);  // the owner's, or nobody's
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::optional<std::string> outcome = test::runInChild([this, root] {
        if (root && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            return std::string("no privilege drop");
        }
        TiXmlDocument document;
        LoadFailure failure;
        return loadFileWithBackup(document, doc(), &failure) ? std::string("loaded")
                                                             : failure.error;
    });
    chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "Failed to open file (Permission denied)");
}

// Whatever stands at the pending name must neither hold the save (a FIFO's open waits
// for a reader) nor take its bytes (a link to a device): only a regular file is written.
// The thing is taken away with the failed save, so the next one goes through.
TEST_F(SafeSaveTest, ANonFileAtThePendingNameIsRefusedUnwrittenAndRemoved) {
    struct Case {
        const char* name;
        std::function<int(const std::string&)> make;
        std::string text;
    };
    // Error 6 is ENXIO, which POSIX gives for a non-blocking open of a FIFO for writing without a
    // reader. The linked device gets the same number, and the message names the pending path, not
    // the link's target. /dev/full fails each write with ENOSPC, so a save that wrote to it would
    // report a different error.
    const Case cases[] = {
        {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0644); },
         "create error 6 (No such device or address): " + pending() + " is a FIFO, not a file"},
        {"a link to a device",
         [](const std::string& path) { return symlink("/dev/full", path.c_str()); },
         "create error 6 (No such device or address): " + pending() +
             " is a character device, not a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.clear();
        writeFile(doc(), sampleText(1));
        ASSERT_EQ(c.make(pending()), 0);
        // An open that waits on the FIFO would hang the test. In a child it shows up as an outcome
        // without a value.
        const std::optional<std::string> text = test::runInChild([this] {
            TiXmlDocument document = sampleDocument(2);
            std::string error;
            return saveFileSafely(document, doc(), &error) ? std::string("saved") : error;
        });
        ASSERT_TRUE(text.has_value()) << "the save blocked";
        EXPECT_EQ(*text, c.text);
        EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(1)}}));
        // The failed save removed the obstacle, so the same save now succeeds without any help
        // from the test.
        TiXmlDocument document = sampleDocument(2);
        EXPECT_TRUE(saveFileSafely(document, doc()));
        EXPECT_EQ(files(), (Files{{"korvel.xml", sampleText(2)}}));
    }
    // Only the link may be removed. stat looks at the device itself and confirms that it is still
    // there.
    struct stat full;
    ASSERT_EQ(stat("/dev/full", &full), 0);
    EXPECT_TRUE(S_ISCHR(full.st_mode));
}

// unlink cannot remove a directory, so the exchange stops at its first step, before the document
// is moved. The pending file is cleaned up, and the directory at the backup name stays as it was.
TEST_F(SafeSaveTest, BackupPathTakenByDirectoryGivesSwapFailure) {
    writeFile(doc(), sampleText(1));
    ASSERT_EQ(mkdir(backup().c_str(), 0755), 0);
    TiXmlDocument document = sampleDocument(2);
    std::string text;
    EXPECT_FALSE(saveFileSafely(document, doc(), &text));
    EXPECT_EQ(text, "xml file swap failed");
    expectOpenFileError(document);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"korvel.xml", "korvel.xml.bak"}));
    EXPECT_EQ(readFile(doc()), sampleText(1));
    EXPECT_TRUE(std::filesystem::is_directory(backup()));
}

TEST_F(SafeSaveTest, SavedFileHasTheModeOfANewFile) {
    // With this mask a file created with 0666 gets 0644. The saved document is the renamed pending
    // file, so neither 0600 nor 0777 of the old one carries over. The mask applies to the whole
    // process and is restored at the end.
    const mode_t oldMask = umask(022);
    for (const mode_t oldMode : {0600, 0777}) {
        writeFile(doc(), sampleText(1));
        ASSERT_EQ(chmod(doc().c_str(), oldMode), 0);
        TiXmlDocument document = sampleDocument(2);
        EXPECT_TRUE(saveFileSafely(document, doc()));
        struct stat saved;
        ASSERT_EQ(stat(doc().c_str(), &saved), 0);
        EXPECT_EQ(saved.st_mode & 07777, 0644u) << std::oct << oldMode;
    }
    umask(oldMask);
}

// What a load makes of the files on disk.
struct LoadCase {
    const char* name;
    // Without a value the file is not created at all, while an empty string creates an empty file.
    // The load treats the two differently when it names the file that failed.
    std::optional<std::string> document;
    std::optional<std::string> backup;
    std::optional<std::string> loaded;  // nullopt: the load fails
    Files after;
    const char* failed = "";  // the file a failed load names, with its error
    std::string error = "";
};

// Prints only the name, which also keeps the 300006 bytes of the deeply nested text out of the
// messages.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class LoadTest : public SafeSaveTest, public ::testing::WithParamInterface<LoadCase> {};

// The text breaks off inside a tag on its fifth line, which is the line number the expected errors
// give.
const std::string kBroken =
    "<?xml ?>\n<Kalo Delta=\"0\">\n    <Devices ID=\"4390912\">\n"
    "        <Device Number=\"1\" />\n        <Dev";

// Deep enough to overflow the stack of the loading thread in TinyXML's parser.
std::string tooDeep() {
    // Opens 100001 elements and closes none. The expected error is the depth limit of 256, so the
    // load has to notice the depth before the parser recurses that far.
    std::string text = "<Kalo>";
    for (int i = 0; i < 100000; ++i) {
        text += "<a>";
    }
    return text;
}

TEST_P(LoadTest, FallsBackToTheBackupAndPutsItInPlace) {
    const LoadCase& c = GetParam();
    if (c.document) {
        writeFile(doc(), *c.document);
    }
    if (c.backup) {
        writeFile(backup(), *c.backup);
    }
    TiXmlDocument document;
    LoadFailure failure;
    const bool loaded = loadFileWithBackup(document, doc(), &failure);
    EXPECT_EQ(loaded, c.loaded.has_value());
    if (c.loaded) {
        EXPECT_EQ(test::printed(document), *c.loaded);
        // After a fallback, the error from the broken document must not remain on the one loaded
        // from the backup.
        EXPECT_FALSE(document.Error());
    } else {
        // Nothing of a half-read file is left to apply; the error is the backup's.
        EXPECT_EQ(document.FirstChild(), nullptr);
        EXPECT_TRUE(document.Error());
        if (!c.backup) {
            EXPECT_EQ(document.ErrorId(), TiXmlBase::TIXML_ERROR_OPENING_FILE);
        }
        // The parser's own words, about the file that is there, with what it held.
        const std::string failed = *c.failed != 0 ? dir.file(c.failed) : "";
        // If neither file exists there is nothing to name, and path, error and text all stay
        // empty. Otherwise the text must equal the file's raw bytes, which are still on disk after
        // the failed load.
        EXPECT_EQ(failure.path, failed);
        EXPECT_EQ(failure.error, c.error);
        EXPECT_EQ(failure.text, *c.failed != 0 ? readFile(failed).value_or("") : "");
    }
    EXPECT_EQ(files(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    States, LoadTest,
    ::testing::Values(LoadCase{"DocumentOnly",
                               sampleText(1),
                               std::nullopt,
                               sampleText(1),
                               {{"korvel.xml", sampleText(1)}}},
                      LoadCase{"DocumentWithLeftoverBackup",
                               sampleText(2),
                               sampleText(1),
                               sampleText(2),
                               {{"korvel.xml", sampleText(2)}}},
                      LoadCase{"SyntaxErrorWithValidBackup",
                               kBroken,
                               sampleText(1),
                               sampleText(1),
                               {{"korvel.xml", sampleText(1)}}},
                      LoadCase{"EmptyDocumentWithValidBackup",
                               "",
                               sampleText(1),
                               sampleText(1),
                               {{"korvel.xml", sampleText(1)}}},
                      LoadCase{"BackupOnly",
                               std::nullopt,
                               sampleText(1),
                               sampleText(1),
                               {{"korvel.xml", sampleText(1)}}},
                      LoadCase{"NeitherFile", std::nullopt, std::nullopt, std::nullopt, {}},
                      LoadCase{"SyntaxErrorWithoutBackup",
                               kBroken,
                               std::nullopt,
                               std::nullopt,
                               {{"korvel.xml", kBroken}},
                               "korvel.xml",
                               "Failed to read Element name (line 5)"},
                      LoadCase{"BothBroken",
                               kBroken,
                               "",
                               std::nullopt,
                               {{"korvel.xml", kBroken}, {"korvel.xml.bak", ""}},
                               "korvel.xml",
                               "Failed to read Element name (line 5)"},
                      LoadCase{"BrokenBackupOnly",
                               std::nullopt,
                               kBroken,
                               std::nullopt,
                               {{"korvel.xml.bak", kBroken}},
                               "korvel.xml.bak",
                               "Failed to read Element name (line 5)"},
                      LoadCase{"TooDeepWithValidBackup",
                               tooDeep(),
                               sampleText(1),
                               sampleText(1),
                               {{"korvel.xml", sampleText(1)}}},
                      LoadCase{"TooDeepWithoutBackup",
                               tooDeep(),
                               std::nullopt,
                               std::nullopt,
                               {{"korvel.xml", tooDeep()}},
                               "korvel.xml",
                               "elements nested deeper than 256"},
                      LoadCase{
                          "LineEndsReadAsLoadFileReadsThem",
                          "<Kalo>\r\n<A><![CDATA[x\ry\r\nz\n\rw]]></A></Kalo>",
                          std::nullopt,
                          "<Kalo>\n    <A>\n        <![CDATA[x\ny\nz\n\nw]]>\n    </A>\n</Kalo>\n",
                          {{"korvel.xml", "<Kalo>\r\n<A><![CDATA[x\ry\r\nz\n\rw]]></A></Kalo>"}}},
                      LoadCase{"ErrorLinesCountCrLfOnce",
                               "<Kalo>\r\n\r\n<Dev",
                               std::nullopt,
                               std::nullopt,
                               {{"korvel.xml", "<Kalo>\r\n\r\n<Dev"}},
                               "korvel.xml",
                               "Failed to read Element name (line 3)"}),
    [](const auto& p) { return std::string(p.param.name); });

// What stands at the document's or the backup's name may be no file, or a file far too
// large: it is not read (a FIFO's open would wait for a writer for good) and the load
// says what it is, so the caller moves it aside whole. A link to a file is read as ever.
TEST_F(SafeSaveTest, OnlyRegularFilesOfBoundedSizeAreRead) {
    // The ASSERT macros return from the function they stand in and need it to return void, so
    // these makers return nothing and a failed one ends only itself.
    const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); };
    // truncate extends the empty file with zero bytes, so a file of 16 MiB is made without writing
    // that much data.
    const auto sized = [](std::uint64_t size) {
        return [size](const std::string& path) {
            writeFile(path, "");
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(size)), 0);
        };
    };
    const auto good = [](const std::string& path) { writeFile(path, sampleText(1)); };
    const auto linkToGood = [this](const std::string& path) {
        writeFile(dir.file("elsewhere.xml"), sampleText(1));
        ASSERT_EQ(symlink(dir.file("elsewhere.xml").c_str(), path.c_str()), 0);
    };
    const auto none = [](const std::string&) {};
    struct Case {
        const char* name;
        std::function<void(const std::string&)> document;
        std::function<void(const std::string&)> backup;
        std::string outcome;  // the load's result, then the failure's path, error and flag
    };
    const std::string big = std::to_string(kMaxReadFileBytes + 1);
    // The bound itself is allowed: 16777216 zero bytes are read and then fail in the parser as an
    // empty document, while one byte more is refused unread. A good backup helps in either kind of
    // refusal, just as it does after a syntax error.
    const Case cases[] = {
        {"a FIFO", fifo, none, "failed|korvel.xml|" + doc() + " is a FIFO, not a file|unread"},
        {"a FIFO beside a good backup", fifo, good, "loaded"},
        {"a FIFO as the only backup", none, fifo,
         "failed|korvel.xml.bak|" + backup() + " is a FIFO, not a file|unread"},
        {"a directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); },
         none, "failed|korvel.xml|" + doc() + " is a directory, not a file|unread"},
        {"a link to a device",
         [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, none,
         "failed|korvel.xml|" + doc() + " is a character device, not a file|unread"},
        {"a link to a file", linkToGood, none, "loaded"},
        {"one byte too large", sized(kMaxReadFileBytes + 1), none,
         "failed|korvel.xml|" + doc() + " has " + big +
             " bytes, more than the 16777216 read|unread"},
        {"too large beside a good backup", sized(kMaxReadFileBytes + 1), good, "loaded"},
        {"at the bound it is read", sized(kMaxReadFileBytes), none,
         "failed|korvel.xml|Error document empty. (line 0)|read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir.clear();
        c.document(doc());
        c.backup(backup());
        const std::optional<std::string> outcome = test::runInChild([this] {
            TiXmlDocument document;
            LoadFailure failure;
            if (loadFileWithBackup(document, doc(), &failure)) {
                // Separates a load of the expected content from one that succeeded with something
                // else.
                return std::string(test::printed(document) == sampleText(1) ? "loaded" : "wrong");
            }
            // Cuts the temporary directory off the path. The error text keeps its full path, so
            // the expected strings build that part from doc() or backup().
            const std::string name = failure.path.substr(failure.path.rfind('/') + 1);
            return "failed|" + name + "|" + failure.error + "|" +
                   (failure.unreadable ? "unread" : "read");
        });
        ASSERT_TRUE(outcome.has_value()) << "the load blocked";
        EXPECT_EQ(*outcome, c.outcome);
    }
}

// A file that grows while it is read (its size was within the bound at the open) is cut
// off at the bound, not read on without end (in a child, so a read without end fails
// by assertion).
TEST_F(SafeSaveTest, AFileThatGrowsPastTheBoundWhileReadIsRefused) {
    writeFile(doc(), "<");
    const std::optional<std::string> outcome = test::runInChild([this] {
        FileOps growing = realFileOps();
        // Fills each request completely and ignores the stream, so the read never meets an end of
        // file. The file on disk has one byte and passes the size check at the open.
        growing.read = [](void* data, std::size_t length, std::FILE*) {
            std::memset(data, ' ', length);
            return length;
        };
        setFileOps(&growing);
        TiXmlDocument document;
        LoadFailure failure;
        const bool loaded = loadFileWithBackup(document, doc(), &failure);
        // The pointer refers to a local, so the real operations are put back before it goes out of
        // scope.
        setFileOps(nullptr);
        return loaded ? std::string("loaded")
                      : failure.error + (failure.unreadable ? "|unread" : "|read");
    });
    ASSERT_TRUE(outcome.has_value()) << "the read did not end";
    // The reads add up to exactly 16777216 after 2048 blocks of 8192 bytes, which is still
    // allowed, so the load stops one block later at 16785408. A different block size in the load
    // would change this number.
    EXPECT_EQ(*outcome, doc() + " has " + std::to_string(kMaxReadFileBytes + 8192) +
                            " bytes, more than the 16777216 read|unread");
}

}  // namespace
}  // namespace korvel
