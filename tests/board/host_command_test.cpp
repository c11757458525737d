// The host command parser and the output event document.
#include "board/host_command.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace korvel {

// Feeds host command texts to the parser and compares the resulting command field by field, then
// checks the text built for trigger events. The operators and PrintTo overloads let GoogleTest
// compare and show the records. A table pairs documents with the expected poll flag and records,
// and further tests cover malformed text, exact lengths, the report of skipped elements and
// parallel parsing. That report comes back through an optional third argument, beside the command
// itself.
bool operator==(const TriggerEvent& a, const TriggerEvent& b) {
    return a.isInput == b.isInput && a.device == b.device && a.index == b.index &&
           a.time == b.time && a.milliseconds == b.milliseconds && a.alarm == b.alarm &&
           a.action == b.action;
}
bool operator==(const PortReset& a, const PortReset& b) {
    return a.device == b.device && a.port == b.port;
}
bool operator==(const DiskAlarm& a, const DiskAlarm& b) {
    return a.name == b.name && a.alarm == b.alarm;
}
// GoogleTest finds PrintTo by argument-dependent lookup, which does not look into an unnamed
// namespace. The overloads and the comparison operators therefore stand in korvel itself; moved
// into the unnamed namespace below, they would no longer be found from the library's templates.
void PrintTo(const TriggerEvent& e, std::ostream* os) {
    *os << "{in=" << int(e.isInput) << " dev=" << e.device << " idx=" << e.index << " t=" << e.time
        << "." << e.milliseconds << " alarm=" << int(e.alarm) << " action=" << e.action << "}";
}
void PrintTo(const PortReset& r, std::ostream* os) {
    *os << "{dev=" << r.device << " port=" << r.port << "}";
}
void PrintTo(const DiskAlarm& d, std::ostream* os) {
    *os << "{" << d.name << " alarm=" << int(d.alarm) << "}";
}

namespace {

// Leaves isInput at its default, so a comparison with a parsed output also checks that the parser
// did not mark it as an input. order(2, 3, 77, 250, true, 9) is what kOut3 gives inside the Device
// with Number 2.
TriggerEvent order(int32_t device, int32_t index, int32_t time, int32_t ms, bool alarm,
                   int32_t action) {
    TriggerEvent e;
    e.device = device;
    e.index = index;
    e.time = time;
    e.milliseconds = ms;
    e.alarm = alarm ? 1 : 0;
    e.action = action;
    return e;
}

HostCommand parse(const std::string& text) {
    return parseHostCommand(text.data(), text.size());
}

// A refused text must leave nothing behind: neither the poll flag nor records read before the
// parser met the error.
void expectEmpty(const HostCommand& command) {
    EXPECT_EQ(command.poll, 0);
    EXPECT_TRUE(command.outputs.empty());
    EXPECT_TRUE(command.resets.empty());
    EXPECT_TRUE(command.disks.empty());
}

// The cases fill this by position, so the order of the fields matters. The three lists are
// compared as vectors, which makes the order of the records part of the expectation.
struct ParseCase {
    const char* what;
    std::string document;
    uint8_t poll;
    std::vector<TriggerEvent> outputs;
    std::vector<PortReset> resets;
    std::vector<DiskAlarm> disks;
};

// Carries no board number; that comes from the Device element around it. It must stay defined
// above kCases, whose documents are put together from it during static initialization, in order of
// definition.
const std::string kOut3 =
    R"(<Output Number="3" Time="77" Milliseconds="250" Alarm="1" Action="9"/>)";

// Several numbers are chosen to catch a lax integer reader. 0x430000 equals 4390912, yet must not
// match as an ID, because only decimal digits count. 4299358208 is 4390912 plus 2 to the power of
// 32, so a reader that cuts to 32 bits would take it for a match. " +4390912abc" does match: the
// blank and sign are accepted and the letters after the digits ignored.
const ParseCase kCases[] = {
    {"root of any name", R"(<Whatever><Devices ID="4390912" Poll="1"/></Whatever>)", 1, {}, {}, {}},
    {"every record kind, in document order",
     R"(<?xml version="1.0"?><Kalo><Devices ID="4390912">)"
     R"(<Device Number="2"><Trigger>)" +
         kOut3 +
         R"(<Output Number="0" Time="5" Milliseconds="6" Alarm="0" Action="-1"/></Trigger>)"
         R"(<PoE><Port Number="1" Reset="1"/><Port Number="4" Reset="1"/></PoE></Device>)"
         R"(<Device Number="1"><Trigger><Output Number="7" Time="1" Milliseconds="2" Alarm="1" Action="3"/></Trigger></Device>)"
         R"(</Devices><Storage><Disk Name="sda" Alarm="1"/><Disk Name="sdb" Alarm="0"/></Storage></Kalo>)",
     0,
     {order(2, 3, 77, 250, true, 9), order(2, 0, 5, 6, false, -1), order(1, 7, 1, 2, true, 3)},
     {{2, 1}, {2, 4}},
     {{"sda", 1}, {"sdb", 0}}},
    {"Devices with a foreign ID is ignored, Poll included; the next one is read",
     R"(<Kalo><Devices ID="1" Poll="1"><Device Number="1"><Trigger>)" + kOut3 +
         R"(</Trigger></Device></Devices><Devices ID="4390912"><Device Number="2"><Trigger>)" +
         kOut3 + R"(</Trigger></Device></Devices></Kalo>)",
     0,
     {order(2, 3, 77, 250, true, 9)},
     {},
     {}},
    {"Devices without ID is ignored", R"(<Kalo><Devices Poll="1"/></Kalo>)", 0, {}, {}, {}},
    {"Poll combines by OR",
     R"(<Kalo><Devices ID="4390912" Poll="1"/><Devices ID="4390912" Poll="0"/></Kalo>)",
     1,
     {},
     {},
     {}},
    {"Poll 0 asks for nothing",
     R"(<Kalo><Devices ID="4390912" Poll="0"/><Devices ID="4390912" Poll=" 0"/></Kalo>)",
     0,
     {},
     {},
     {}},
    {"Poll that is no integer does not poll",
     R"(<Kalo><Devices ID="4390912" Poll="yes"/></Kalo>)",
     0,
     {},
     {},
     {}},
    {"Output without Action skipped, its sibling kept; Alarm 5 is on",
     R"(<Kalo><Devices ID="4390912"><Device Number="1"><Trigger>)"
     R"(<Output Number="0" Time="1" Milliseconds="2" Alarm="1"/>)"
     R"(<Output Number="1" Time="1" Milliseconds="2" Alarm="5" Action="4"/>)"
     R"(<Output Number="2" Time="x" Milliseconds="2" Alarm="1" Action="4"/>)"
     R"(</Trigger></Device></Devices></Kalo>)",
     0,
     {order(1, 1, 1, 2, true, 4)},
     {},
     {}},
    {"Device without an integer Number is skipped",
     R"(<Kalo><Devices ID="4390912"><Device><Trigger>)" + kOut3 +
         R"(</Trigger></Device><Device Number="two"><Trigger>)" + kOut3 +
         R"(</Trigger></Device></Devices></Kalo>)",
     0,
     {},
     {},
     {}},
    {"Port with Reset 0 or without Reset gives no record",
     R"(<Kalo><Devices ID="4390912"><Device Number="3"><PoE><Port Number="0" Reset="0"/>)"
     R"(<Port Number="1"/><Port Reset="1"/><Port Number="2" Reset="-1"/></PoE></Device></Devices></Kalo>)",
     0,
     {},
     {{3, 2}},
     {}},
    {"only direct children count",
     R"(<Kalo><Wrap><Devices ID="4390912" Poll="1"/></Wrap><Devices ID="4390912">)"
     R"(<Device Number="1">)" +
         kOut3 +
         R"(</Device></Devices><Wrap><Storage><Disk Name="a" Alarm="1"/></Storage></Wrap></Kalo>)",
     0,
     {},
     {},
     {}},
    {"Disk without Name or integer Alarm gives no record",
     R"(<Kalo><Storage><Disk Alarm="1"/><Disk Name="sdc" Alarm="on"/><Disk Name="sdd"/>)"
     R"(<Disk Name="" Alarm="2"/></Storage></Kalo>)",
     0,
     {},
     {},
     {{"", 1}}},
    {"Storage alone, entities decoded",
     R"(<Kalo><Storage><Disk Name="R&amp;D &lt;1&gt;" Alarm="1"/></Storage><Storage><Disk Name="x" Alarm="0"/></Storage></Kalo>)",
     0,
     {},
     {},
     {{"R&D <1>", 1}, {"x", 0}}},
    // Integers: leading blanks, sign, decimal digits, the rest ignored; nothing else.
    {"ID with blanks, sign and trailing text",
     R"(<K><Devices ID=" +4390912abc" Poll=" -3"/></K>)",
     1,
     {},
     {},
     {}},
    {"hexadecimal ID is no match", R"(<K><Devices ID="0x430000" Poll="1"/></K>)", 0, {}, {}, {}},
    {"ID that only matches after wrapping to 32 bits",
     R"(<K><Devices ID="4299358208" Poll="1"/></K>)",
     0,
     {},
     {},
     {}},
    {"32-bit range ends",
     R"(<K><Devices ID="4390912"><Device Number="-1"><Trigger>)"
     R"(<Output Number="0" Time="2147483647" Milliseconds="-2147483648" Alarm="1" Action="0"/>)"
     R"(<Output Number="1" Time="2147483648" Milliseconds="0" Alarm="1" Action="0"/>)"
     R"(<Output Number="2" Time="0" Milliseconds="-2147483649" Alarm="1" Action="0"/>)"
     R"(<Output Number="3" Time="- 1" Milliseconds="0" Alarm="1" Action="0"/>)"
     R"(</Trigger></Device></Devices></K>)",
     0,
     {order(-1, 0, 2147483647, INT32_MIN, true, 0)},
     {},
     {}},
};

TEST(ParseHostCommand, Table) {
    for (const ParseCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const HostCommand command = parse(c.document);
        // Poll ends up as 0 or 1, whatever integer was written: " -3" gives 1, " 0" and "yes" give
        // 0. With two matching Devices elements, a later 0 does not clear an earlier 1.
        EXPECT_EQ(command.poll, c.poll);
        // One unreadable attribute drops the whole Output but not its siblings. In the range case
        // Time 2147483647 is kept, while 2147483648, one too many for 32 bits, drops its Output
        // rather than being clamped.
        EXPECT_EQ(command.outputs, c.outputs);
        // Any nonzero Reset asks for a reset, so "-1" on port 2 of board 3 gives {3, 2}. A Reset
        // of 0 gives no record, nor does a Port that lacks Reset or Number.
        EXPECT_EQ(command.resets, c.resets);
        // An empty Name is still a name and gives a record, unlike a missing one. Alarm is reduced
        // to 0 or 1 here as well: the 2 in the table is expected as 1.
        EXPECT_EQ(command.disks, c.disks);
    }
}

TEST(ParseHostCommand, MalformedOrMissingTextGivesTheEmptyCommand) {
    const char* const bad[] = {
        R"(<Kalo><Devices ID="4390912" Poll="1"></Kalo>)",  // mismatched end tag
        R"(<Kalo><Devices ID="4390912" Poll="1"/>)",        // unclosed root
        R"(<Kalo><Devices ID="4390912" Poll=1/></Kalo>)",   // unquoted attribute
        "not xml at all",
        "<?xml version=\"1.0\"?><!-- no element -->",
        "   ",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        expectEmpty(parse(text));
    }
    const std::string good = R"(<Kalo><Devices ID="4390912" Poll="1"/></Kalo>)";
    // The length alone decides: with 0 the pointer is valid but there is no text. The next call
    // turns this round, with a null pointer and a length that is not 0.
    expectEmpty(parseHostCommand(good.c_str(), 0));
    expectEmpty(parseHostCommand(nullptr, good.size()));
    // Drops "lo>" and so leaves the root's end tag as "</Ka". The Devices element before it is
    // complete, but its Poll must not come through.
    expectEmpty(parseHostCommand(good.c_str(), good.size() - 3));  // cut short
    // The length is far beyond the buffer, so it has to be refused before anything is read or
    // copied by it.
    expectEmpty(parseHostCommand(good.c_str(), SIZE_MAX));
}

// Exactly length bytes are read: the buffer has no terminator (the sanitizer builds catch
// a read past its end), and what follows a shorter length is never looked at.
TEST(ParseHostCommand, ReadsExactlyLengthBytes) {
    const std::string good = R"(<Kalo><Devices ID="4390912" Poll="1"/></Kalo>)";
    std::vector<char> exact(good.begin(), good.end());
    EXPECT_EQ(parseHostCommand(exact.data(), exact.size()).poll, 1);

    // The same buffer is parsed twice. With the shorter length the tail does not exist for the
    // parser and Poll is taken; with the full length "<garbage" makes the text malformed.
    const std::string trailing = good + "<garbage";
    EXPECT_EQ(parseHostCommand(trailing.data(), good.size()).poll, 1);
    expectEmpty(parseHostCommand(trailing.data(), trailing.size()));
}

// What the parser did not take is told once, by the parser itself, in document order.
TEST(ParseHostCommand, SaysWhatItSkippedAndWhy) {
    using Refusal = HostCommandSkips::Refusal;
    using Kind = HostCommandSkips::Kind;
    // outputsNamed and disksNamed count the Output and Disk elements met under the parts that are
    // read, including those that gave no record. In the last case an Output without Action and a
    // Disk without Name count 1 each, yet neither is listed in elements, which holds the skipped
    // Device and Port elements there.
    struct Case {
        const char* what;
        std::string document;
        Refusal refusal;
        std::string detail;
        std::vector<std::pair<Kind, int>> elements;  // kind, line
        int outputsNamed;
        int disksNamed;
    };
    const Case cases[] = {
        {"empty", "", Refusal::empty, "", {}, 0, 0},
        {"malformed", "<Kalo><Devices", Refusal::malformed, "", {}, 0, 0},
        {"no element", "<!-- none -->", Refusal::noElement, "", {}, 0, 0},
        {"nothing of ours",
         R"(<Root><Devices ID="1"/></Root>)",
         Refusal::nothingOurs,
         "Root",
         {},
         0,
         0},
        {"taken whole",
         R"(<Kalo><Devices ID="4390912"><Device Number="1"><Trigger>)" + kOut3 +
             R"(</Trigger><PoE><Port Number="0" Reset="0"/></PoE></Device></Devices>)"
             R"(<Storage><Disk Name="a" Alarm="1"/></Storage></Kalo>)",
         Refusal::none,
         "",
         {},
         1,
         1},
        {"skipped parts, in document order",
         "<Kalo><Devices ID=\"4390912\"><Device Number=\"x\"/>\n<Device Number=\"2\">"
         "<Trigger><Output Number=\"1\"/></Trigger><PoE><Port Number=\"1\"/>\n"
         "<Port Reset=\"1\"/></PoE></Device></Devices>"
         "<Devices ID=\"7\"><Device/></Devices><Storage><Disk Alarm=\"1\"/></Storage></Kalo>",
         Refusal::none,
         "",
         {{Kind::device, 1}, {Kind::port, 2}, {Kind::port, 3}},
         1,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HostCommandSkips skips;
        const HostCommand command = parseHostCommand(c.document.data(), c.document.size(), &skips);
        EXPECT_EQ(skips.refusal, c.refusal);
        // For malformed text only the presence of a reason is checked, not its wording. Otherwise
        // detail is compared exactly: the root's name when nothing in the document was for this
        // parser, and empty in the other cases.
        if (c.refusal == Refusal::malformed) {
            EXPECT_FALSE(skips.detail.empty());
        } else {
            EXPECT_EQ(skips.detail, c.detail);
        }
        // Has to be an ASSERT: the loop below indexes both vectors by the expected size.
        ASSERT_EQ(skips.elements.size(), c.elements.size());
        for (size_t i = 0; i < c.elements.size(); ++i) {
            EXPECT_EQ(skips.elements[i].kind, c.elements[i].first) << i;
            EXPECT_EQ(skips.elements[i].line, c.elements[i].second) << i;
            // A skipped port names the board it belongs to, here the Device with Number 2. A
            // skipped Device has no readable number, so its board is left unchecked.
            if (c.elements[i].first == Kind::port) {
                EXPECT_EQ(skips.elements[i].board, 2) << i;
            }
        }
        EXPECT_EQ(skips.outputsNamed, c.outputsNamed);
        EXPECT_EQ(skips.disksNamed, c.disksNamed);
        // Each record stems from a counted Output, so there can be fewer records than elements
        // named but not more.
        EXPECT_LE(command.outputs.size(), static_cast<size_t>(skips.outputsNamed));
    }
}

// The parser keeps one document to parse into; host threads that parse at the same time
// must each get their own command, and nothing of one document may reach the next (the
// line numbers of a skip, a malformed text's reason), whether or not its tree was
// released in between.
TEST(ParseHostCommand, ParsesFromManyThreadsAtOnce) {
    auto document = [](int board) {
        return "<Kalo><Devices ID=\"4390912\">\n<Device Number=\"" + std::to_string(board) +
               "\"><Trigger><Output Number=\"" + std::to_string(board % 8) +
               "\" Time=\"0\" Milliseconds=\"0\" Alarm=\"1\" Action=\"" + std::to_string(board) +
               "\"/></Trigger><PoE><Port Reset=\"1\"/></PoE></Device>" + "</Devices></Kalo>";
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Unique over all threads, because i stays below 1000. Thread 2 at i = 7 writes
                // board 2007 and expects output 7.
                const int board = t * 1000 + i;
                // Every fifth text is malformed, so failed and good parses follow each other
                // within a thread and across threads.
                const std::string text = i % 5 == 4 ? "<Kalo><Devices" : document(board);
                HostCommandSkips skips;
                const HostCommand command = parseHostCommand(text.data(), text.size(), &skips);
                // Falls on good texts (i = 3) as well as on malformed ones (i = 9). The checks
                // come after the release, so command and skips must hold their own data and not
                // lean on the parser's kept tree.
                if (i % 3 == 0) {
                    releaseParsedText();  // beside the other threads' parses
                }
                const bool right =
                    i % 5 == 4
                        ? command.outputs.empty() &&
                              skips.refusal == HostCommandSkips::Refusal::malformed
                        : command.outputs.size() == 1 && command.outputs[0].device == board &&
                              command.outputs[0].index == board % 8 &&
                              command.outputs[0].action == board && skips.elements.size() == 1 &&
                              skips.elements[0].line == 2 && skips.elements[0].board == board &&
                              skips.refusal == HostCommandSkips::Refusal::none;
                wrong += right ? 0 : 1;
            }
        });
    }
    // The threads use locals of this test by reference, and the count is final only once all of
    // them are joined.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    HostCommandSkips first;
    HostCommandSkips again;
    // 14 is the full length of the text. Parsing it twice in a row shows that the reason neither
    // piles up nor gets lost when the previous parse failed too.
    parseHostCommand("<Kalo><Devices", 14, &first);
    parseHostCommand("<Kalo><Devices", 14, &again);
    EXPECT_EQ(first.detail, again.detail);
}

// Compares the whole text, so the attribute order and the missing blank before "/>" are fixed too.
// Action is set to 9 in the event but does not appear in the document.
TEST(BuildTriggerEventXml, OutputEventTextIsExact) {
    TriggerEvent event = order(2, 3, 77, 250, true, 9);
    EXPECT_EQ(buildTriggerEventXml(event),
              R"(<?xml version="1.0" encoding="UTF-8"?><Kalo><Devices ID="4390912">)"
              R"(<Device Number="2"><Trigger><Output Number="3" Alarm="1" Time="77" )"
              R"(Milliseconds="250"/></Trigger></Device></Devices></Kalo>)");

    event = order(-4, 0, -1, 0, false, -1);
    // Only this flag changes the element name from Output to Input. The negative board number and
    // time are written as they are, without a range check.
    event.isInput = 1;
    EXPECT_EQ(buildTriggerEventXml(event),
              R"(<?xml version="1.0" encoding="UTF-8"?><Kalo><Devices ID="4390912">)"
              R"(<Device Number="-4"><Trigger><Input Number="0" Alarm="0" Time="-1" )"
              R"(Milliseconds="0"/></Trigger></Device></Devices></Kalo>)");
}

}  // namespace
}  // namespace korvel
