// The storage document fills the disk port map, which only boards read: look at the map.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/event_channel.h"
#include "host/plugin_state.h"
#include "internal_test_support.h"

namespace korvel::testing {
namespace {

using DiskPorts = std::map<std::string, int32_t>;

// Returns a copy made under the lock, so a test compares its own snapshot and holds no mutex while
// it does.
DiskPorts diskPorts() {
    MutexLock lock(g_plugin.diskMutex);
    return g_plugin.diskPorts;
}

void apply(const std::string& text) {
    applyStorageDocument(text.data(), text.size());
}

class StorageDocumentTest : public LoadedPluginTest {
  protected:
    // The map belongs to the process-wide plug-in state and outlives Unload, so entries from one
    // test would still be there in the next unless cleared here.
    void SetUp() override {
        LoadedPluginTest::SetUp();
        MutexLock lock(g_plugin.diskMutex);
        g_plugin.diskPorts.clear();
    }
};

TEST_F(StorageDocumentTest, FillsTheMapFromTheDisksOfTheFirstStorage) {
    struct Case {
        const char* name;
        std::string document;
        DiskPorts expected;
    };
    // Each expected map is the whole content after one document. Ports 0 and -1 are stored like
    // other integers, so neither may be treated as "no port". In the case that does not parse, the
    // Disk itself is complete and only the end tags are missing: the empty result shows that
    // nothing is taken from the part before the error.
    const Case cases[] = {
        {"root of any name",
         "<Anything><Storage><Disk Name=\"sda\" RaidPort=\"1\"/>"
         "<Disk RaidPort=\"2\" Name=\"sdb\"/></Storage></Anything>",
         {{"sda", 1}, {"sdb", 2}}},
        {"names are case-sensitive",
         "<K><Storage><Disk Name=\"sda\" RaidPort=\"1\"/><Disk Name=\"SDA\" RaidPort=\"3\"/>"
         "</Storage></K>",
         {{"sda", 1}, {"SDA", 3}}},
        {"Storage after other children; other elements between the disks",
         "<K><Devices ID=\"4390912\"/><Storage><Disk Name=\"a\" RaidPort=\"0\"/><Note/>"
         "<Disk Name=\"b\" RaidPort=\"-1\"/></Storage></K>",
         {{"a", 0}, {"b", -1}}},
        {"disks without a name or an integer port are skipped",
         "<K><Storage><Disk RaidPort=\"1\"/><Disk Name=\"x\"/><Disk Name=\"y\" RaidPort=\"z\"/>"
         "<Disk Name=\"ok\" RaidPort=\"4\"/></Storage></K>",
         {{"ok", 4}}},
        {"only the first Storage counts",
         "<K><Storage><Disk Name=\"a\" RaidPort=\"1\"/></Storage>"
         "<Storage><Disk Name=\"b\" RaidPort=\"2\"/></Storage></K>",
         {{"a", 1}}},
        {"a Storage deeper down is not read",
         "<K><Other><Storage><Disk Name=\"a\" RaidPort=\"1\"/></Storage></Other></K>",
         {}},
        {"Disk must be a child of Storage",
         "<K><Disk Name=\"a\" RaidPort=\"1\"/><Storage/></K>",
         {}},
        {"a document that does not parse", "<K><Storage><Disk Name=\"a\" RaidPort=\"1\"/>", {}},
        {"an empty document", "", {}},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message, since all of them share one expectation.
        SCOPED_TRACE(c.name);
        {
            // The inner block releases the mutex before diskPorts() locks it again on this same
            // thread.
            MutexLock lock(g_plugin.diskMutex);
            g_plugin.diskPorts.clear();
        }
        apply(c.document);
        EXPECT_EQ(diskPorts(), c.expected);
    }
}

TEST_F(StorageDocumentTest, EntriesAreAddedOrReplacedNeverRemoved) {
    apply(
        "<K><Storage><Disk Name=\"sda\" RaidPort=\"1\"/><Disk Name=\"sdb\" RaidPort=\"2\"/>"
        "</Storage></K>");
    // sdb goes from 2 to 5 and sdc is new, while sda is not mentioned and must keep port 1.
    apply(
        "<K><Storage><Disk Name=\"sdb\" RaidPort=\"5\"/><Disk Name=\"sdc\" RaidPort=\"0\"/>"
        "</Storage></K>");
    // Were the elements before the error applied, sda would become 9 instead of staying 1.
    apply("<K><Storage><Disk Name=\"sda\" RaidPort=\"9\"/>");  // does not parse
    EXPECT_EQ(diskPorts(), (DiskPorts{{"sda", 1}, {"sdb", 5}, {"sdc", 0}}));
}

TEST_F(StorageDocumentTest, IoctlCodeTwoTakesExactlyItsLength) {
    const std::string document = "<K><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage></K>";
    // The tail lies directly behind the document in the same buffer. Reading even part of it would
    // add an unclosed tag, and the map would stay empty.
    const std::string buffer = document + "<unterminated";
    Records records;
    records.input.setWord(8, 2);
    // The length counts the document alone, without the tail that the pointer below also reaches.
    records.input.setWord(20, static_cast<uint32_t>(document.size()));
    records.input.setPointer(24, buffer.data());
    IOCTL(records.input.data(), records.output.data());
    EXPECT_EQ(records.output.wordAt(12), 0u);
    EXPECT_EQ(diskPorts(), (DiskPorts{{"sda", 1}}));
}

TEST_F(StorageDocumentTest, TheMapOutlivesCloseAndUnload) {
    apply("<K><Storage><Disk Name=\"sda\" RaidPort=\"1\"/></Storage></K>");
    Records records;
    // Nothing is applied again after these two calls, so the entry found below is the one stored
    // before them.
    Close(records.input.data(), records.output.data());
    Unload(records.input.data(), records.output.data());
    EXPECT_EQ(diskPorts(), (DiskPorts{{"sda", 1}}));
}

}  // namespace
}  // namespace korvel::testing
