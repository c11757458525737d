// A board's names and its configuration element: defaults, building, applying, the MAC
// address rule, placeholders, and boards that are not open.
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include "board/trigger_board.h"
#include "board_sim.h"
#include "link/result_code.h"
#include "support/xml_check.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

// Adds nothing to the fixture; it names the suite and is the base of the two parameterised
// fixtures below.
class ConfigElementTest : public BoardTest {};

// 4 inputs, 2 outputs (relay first), no PoE.
std::shared_ptr<BoardModel> smallBoard() {
    auto board = BoardModel::extended();
    board->setLayout({0, 0, 0, 0, 0x41, 1}).setSerial("S1");
    return board;
}

// The element of this board before anything is applied. Numbers count from 0 and default names
// from 1. The tests of bad entries compare against it to show that nothing changed.
const char kSmallDefault[] =
    R"(<Device Number="1" Name="Extended IO" Serial="S1" Firmware="2.31" Button="0" PowerSupply="0">)"
    R"(<Trigger Inputs="4" Outputs="2">)"
    R"(<Input Number="0" Name="Input 1" NormallyClosed="0" />)"
    R"(<Input Number="1" Name="Input 2" NormallyClosed="0" />)"
    R"(<Input Number="2" Name="Input 3" NormallyClosed="0" />)"
    R"(<Input Number="3" Name="Input 4" NormallyClosed="0" />)"
    R"(<Output Number="0" Name="Output 1" NormallyLow="0" Relay="1" />)"
    R"(<Output Number="1" Name="Output 2" NormallyLow="0" Relay="0" />)"
    R"(</Trigger></Device>)";

TEST_F(ConfigElementTest, DefaultNamesAndTheWholeElement) {
    writeIni("[device0]\nserial=S1\n");
    plug("1-1", smallBoard());
    auto board = openBoard(io_, "S1");
    setUp(*board);
    EXPECT_EQ(board->getInputNames(),
              (std::vector<std::string>{"Input 1", "Input 2", "Input 3", "Input 4"}));
    EXPECT_EQ(board->getOutputNames(), (std::vector<std::string>{"Output 1", "Output 2"}));
    // A board without PoE has no port names, and its element has no PoE child.
    EXPECT_TRUE(board->getPortNames().empty());
    EXPECT_EQ(printElement(board->buildConfigElement().get()), kSmallDefault);
}

TEST_F(ConfigElementTest, AppliedElementSetsNamesAndPolarities) {
    writeIni("[device0]\nserial=S1\n");
    plug("1-1", smallBoard());
    auto board = openBoard(io_, "S1");
    setUp(*board);
    auto config =
        parseElement(R"(<Device Number="1"><Trigger>)"
                     R"(<Input Number="2" Name="Door" NormallyClosed="1"/>)"
                     R"(<Output Number="1" Name="Siren" NormallyLow="1"/></Trigger></Device>)");
    ASSERT_TRUE(board->applyConfig(*config));
    // The normal state is the inverse of the attribute: NormallyClosed or NormallyLow "1" gives 0,
    // and the default "0" gives 1.
    EXPECT_EQ(board->getNormalState(IoInputs, 2), 0);
    EXPECT_EQ(board->getNormalState(IoOutputs, 1), 0);
    // Entries the applied element does not mention keep their default name and polarity.
    EXPECT_EQ(
        printElement(board->buildConfigElement().get()),
        R"(<Device Number="1" Name="Extended IO" Serial="S1" Firmware="2.31" Button="0" PowerSupply="0">)"
        R"(<Trigger Inputs="4" Outputs="2">)"
        R"(<Input Number="0" Name="Input 1" NormallyClosed="0" />)"
        R"(<Input Number="1" Name="Input 2" NormallyClosed="0" />)"
        R"(<Input Number="2" Name="Door" NormallyClosed="1" />)"
        R"(<Input Number="3" Name="Input 4" NormallyClosed="0" />)"
        R"(<Output Number="0" Name="Output 1" NormallyLow="0" Relay="1" />)"
        R"(<Output Number="1" Name="Siren" NormallyLow="1" Relay="0" />)"
        R"(</Trigger></Device>)");
}

// An element that must leave the board as it was. The result is what applyConfig returns; it tells
// whether there was a Trigger child, not whether an entry was used.
struct BadEntry {
    const char* what;
    const char* element;
    bool result;
};

// The board has inputs 0 to 3 and outputs 0 and 1, so 4 and 2 are the first numbers out of range.
// In the last case the Input stands outside a Trigger and is ignored as well.
const BadEntry kBadEntries[] = {
    {"negative number",
     R"(<D><Trigger><Input Number="-1" Name="X" NormallyClosed="1"/></Trigger></D>)", true},
    {"number equal to the count",
     R"(<D><Trigger><Input Number="4" Name="X" NormallyClosed="1"/></Trigger></D>)", true},
    {"number not an integer",
     R"(<D><Trigger><Output Number="one" Name="X" NormallyLow="1"/></Trigger></D>)", true},
    {"no number", R"(<D><Trigger><Output Name="X" NormallyLow="1"/></Trigger></D>)", true},
    {"output number beyond the outputs",
     R"(<D><Trigger><Output Number="2" Name="X" NormallyLow="1"/></Trigger></D>)", true},
    {"no Trigger, only PoE",
     R"(<D><PoE><Port Number="0" Name="X"/></PoE><Input Number="0" Name="X"/></D>)", false},
};

class BadEntryTest : public ConfigElementTest, public ::testing::WithParamInterface<BadEntry> {};

TEST_P(BadEntryTest, ChangesNothing) {
    writeIni("[device0]\nserial=S1\n");
    plug("1-1", smallBoard());
    auto board = openBoard(io_, "S1");
    setUp(*board);
    auto config = parseElement(GetParam().element);
    EXPECT_EQ(board->applyConfig(*config), GetParam().result);
    // Compares the whole element, so an entry that landed on a wrong point would show too.
    EXPECT_EQ(printElement(board->buildConfigElement().get()), kSmallDefault);
}

INSTANTIATE_TEST_SUITE_P(Entries, BadEntryTest, ::testing::ValuesIn(kBadEntries),
                         [](const ::testing::TestParamInfo<BadEntry>& entry) {
                             // GoogleTest takes only letters, digits and underscores in a test
                             // name, and names must differ: "no Trigger, only PoE" becomes
                             // no_Trigger__only_PoE.
                             std::string name = entry.param.what;
                             for (char& c : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST_F(ConfigElementTest, MissingPartsLeaveTheirValue) {
    writeIni("[device0]\nserial=S1\n");
    plug("1-1", smallBoard());
    auto board = openBoard(io_, "S1");
    setUp(*board);
    auto first = parseElement(
        R"(<D><Trigger><Input Number="1" Name="Hall" NormallyClosed="1"/></Trigger></D>)");
    // Leaves input 1 as "Hall" with normal state 0, so that the second element has values to keep
    // and to change.
    board->applyConfig(*first);
    // Only a polarity, then only a name: each keeps the other.
    auto second = parseElement(R"(<D><Trigger><Input Number="1" NormallyClosed="0"/>)"
                               R"(<Input Number="3" Name="Gate"/></Trigger></D>)");
    board->applyConfig(*second);
    EXPECT_EQ(board->getInputNames()[1], "Hall");
    // NormallyClosed went from "1" back to "0", so the normal state is 1 again while the name
    // stayed.
    EXPECT_EQ(board->getNormalState(IoInputs, 1), 1);
    EXPECT_EQ(board->getInputNames()[3], "Gate");
    // Input 3 got only a name and keeps the default state.
    EXPECT_EQ(board->getNormalState(IoInputs, 3), 1);
}

// A configured PoE board, built, re-opened (the names go back to defaults) and restored.
TEST_F(ConfigElementTest, RoundTripThroughAReopen) {
    // Section 1 gives board number 2.
    writeIni("[device1]\nserial=00A0C9123450\n");
    auto model = BoardModel::poe(2);
    model->setSerial("00A0C9123450");
    // The element shows this value times 1000, as MaxPower="25000".
    model->setPoint(12, 0, 25);  // max power
    plug("1-1", model);
    auto board = openBoard(io_, "00A0C9123450");
    setUp(*board);
    // Port number 2 is beyond a board with ports 0 and 1, so "None" must not appear in the built
    // element.
    auto config = parseElement(
        R"(<Device><Trigger><Input Number="0" Name="Door" NormallyClosed="1"/>)"
        R"(<Output Number="1" Name="Light" NormallyLow="1"/></Trigger>)"
        R"(<PoE><Port Number="1" Name="Camera"/><Port Number="2" Name="None"/></PoE></Device>)");
    ASSERT_TRUE(board->applyConfig(*config));
    std::unique_ptr<TiXmlElement> built = board->buildConfigElement();
    const std::string expected =
        R"(<Device Number="2" Name="PoE Switch IO" Serial="00A0C9123450" Firmware="3.02" Button="0" PowerSupply="0">)"
        R"(<Trigger Inputs="4" Outputs="2">)"
        R"(<Input Number="0" Name="Door" NormallyClosed="1" />)"
        R"(<Input Number="1" Name="Input 2" NormallyClosed="0" />)"
        R"(<Input Number="2" Name="Input 3" NormallyClosed="0" />)"
        R"(<Input Number="3" Name="Input 4" NormallyClosed="0" />)"
        R"(<Output Number="0" Name="Output 1" NormallyLow="0" Relay="1" />)"
        R"(<Output Number="1" Name="Light" NormallyLow="1" Relay="0" />)"
        R"(</Trigger><PoE MaxPower="25000">)"
        R"(<Port Number="0" Name="Port 1" MACAddress="00-A0-C9-12-34-50" />)"
        R"(<Port Number="1" Name="Camera" MACAddress="00-A0-C9-12-34-51" />)"
        R"(</PoE></Device>)";
    EXPECT_EQ(printElement(built.get()), expected);

    ASSERT_EQ(board->openDevice("00A0C9123450"), 0);
    setUp(*board);
    // Shows that the re-open really dropped the applied values. Without this the comparison at the
    // end would pass even if applying the element did nothing.
    EXPECT_EQ(board->getInputNames()[0], "Input 1");
    EXPECT_EQ(board->getNormalState(IoInputs, 0), 1);
    // The built element belongs to the test, not to the board, so it outlives the re-open and can
    // be applied as a saved configuration.
    ASSERT_TRUE(board->applyConfig(*built));
    EXPECT_EQ(printElement(board->buildConfigElement().get()), expected);
}

struct MacCase {
    const char* serial;
    int32_t port;
    const char* mac;
};

// The last twelve characters are taken as six bytes. Low bits of the last byte are cleared and the
// port is added: AB becomes A8, and port 2 gives AA; 50 with port 10 gives 5A. Letters come out in
// upper case. Eleven characters are too few and give an empty text.
const MacCase kMacCases[] = {
    {"0123456789ab", 0, "01-23-45-67-89-A8"},   {"0123456789ab", 1, "01-23-45-67-89-A9"},
    {"0123456789ab", 2, "01-23-45-67-89-AA"},   {"00A0C9123450", 0, "00-A0-C9-12-34-50"},
    {"00A0C9123450", 1, "00-A0-C9-12-34-51"},   {"00A0C9123450", 10, "00-A0-C9-12-34-5A"},
    {"XY0123456789ab", 0, "01-23-45-67-89-A8"}, {"0123456789a", 0, ""},
};

class MacTest : public ConfigElementTest, public ::testing::WithParamInterface<MacCase> {};

TEST_P(MacTest, FromTheLastTwelveCharacters) {
    auto model = BoardModel::poe(1);
    model->setSerial(GetParam().serial);
    plug("1-1", model);
    auto board = openBoard(io_, GetParam().serial);
    // The address needs only an open board, not the set-up, and the port is not checked against
    // the port count: port 10 is asked of a board with one port.
    EXPECT_EQ(board->portMacAddress(GetParam().port), GetParam().mac);
}

INSTANTIATE_TEST_SUITE_P(Serials, MacTest, ::testing::ValuesIn(kMacCases),
                         [](const ::testing::TestParamInfo<MacCase>& mac) {
                             // Serial and port together make the name unique, as in
                             // s0123456789ab_port2. The serials hold only letters and digits, so
                             // nothing has to be replaced.
                             return std::string("s") + mac.param.serial + "_port" +
                                    std::to_string(mac.param.port);
                         });

TEST_F(ConfigElementTest, ShortSerialGivesNoMacAttribute) {
    auto model = BoardModel::poe(1);
    model->setSerial("0123456789a");
    plug("1-1", model);
    auto board = openBoard(io_, "0123456789a");
    setUp(*board);
    const std::string text = printElement(board->buildConfigElement().get());
    // The tag closes right after the name, so the attribute is left out and not written empty.
    EXPECT_NE(text.find(R"(<Port Number="0" Name="Port 1" />)"), std::string::npos) << text;
}

TEST_F(ConfigElementTest, PlaceholderReturnsItsElementUnchanged) {
    // Holds things an open board would not write itself, an attribute Own, a child Extra and an
    // input without its neighbours, to show that the element is kept whole and in order.
    const std::string text =
        R"(<Device Number="7" Own="x" Name="Far away"><Trigger Inputs="9"><Input Number="8" Name="Z" NormallyClosed="1" /></Trigger><Extra /></Device>)";
    auto config = parseElement(text);
    CTriggerBoard board(io_, actions_, documents_.sink(), *config);
    config->SetAttribute("Number", 8);  // the board keeps its own copy
    EXPECT_TRUE(board.isPlaceholder());
    EXPECT_EQ(board.getBoardNumber(), 7);
    EXPECT_EQ(printElement(board.buildConfigElement().get()), text);
    // It has no points: applying changes nothing.
    EXPECT_TRUE(board.applyConfig(*config));
    // The applied element said Number 8, yet the board still prints 7.
    EXPECT_EQ(printElement(board.buildConfigElement().get()), text);
}

// A placeholder's element comes from korvel.xml, which TinyXML reads leniently: control
// characters in any text, a comment with "--", a declaration or DOCTYPE inside, a name
// that is no UTF-8. Its element prints as XML 1.0 and keeps everything else.
TEST_F(ConfigElementTest, APlaceholdersElementPrintsAsXmlWhateverItsFileHeld) {
    // The CDATA text is split after \x04 because a hex escape takes every hex digit that follows,
    // and the d would become part of it.
    const std::string file =
        "<Device Number=\"7\" Name=\"Far&#x1;away\" Own\xC3 =\"a\x02 b\">"
        "<Trigger>te&#x01;xt<!-- a\x03 -- b --->"
        "<Input Number=\"0\" Name=\"Z&#27;\" /></Trigger>"
        "<!DOCTYPE x><?xml version=\"1.0\"?><?pi data?><X\xC3 />"
        "<Extra><![CDATA[c\x04"
        "d]]></Extra></Device>";
    auto config = parseElement(file);
    // Stops the test here, since the next line dereferences the element.
    ASSERT_NE(config, nullptr);
    CTriggerBoard board(io_, actions_, documents_.sink(), *config);
    const std::string text = printElement(board.buildConfigElement().get());
    EXPECT_EQ(xmlFault(text), "") << text;
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Each control character and each stray byte becomes one U+FFFD. Dashes in the comment are set
    // apart, and a space follows the last one so that it cannot join the closing "-->". The
    // DOCTYPE, the inner declaration and the processing instruction are dropped.
    EXPECT_EQ(text, "<Device Number=\"7\" Name=\"Far" + r + "away\" Own" + r + "=\"a" + r +
                        " b\"><Trigger>te" + r + "xt<!-- a" + r + " - - b - -->" +
                        "<Input Number=\"0\" Name=\"Z" + r + "\" /></Trigger><X" + r +
                        " /><Extra><![CDATA[c" + r + "d]]></Extra></Device>");
}

// Two names that differ only in bytes that are no UTF-8 become one name once those bytes
// are replaced; a repeated attribute makes the whole document unreadable, so the first
// one stays alone (korvel.xml as the fuzzer wrote it).
TEST_F(ConfigElementTest, NamesThatBecomeOneKeepTheFirstAttribute) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // The bytes E0 and BD are replaced one by one, which gives the same name as the second
    // attribute, already spelled with two U+FFFD. In Trigger three names fall together in the same
    // way, and only "a" remains.
    const std::string file = "<Device Number=\"7\" Firmware=\"2.31\"\xE0\xBDutton=\"1\" " + r + r +
                             "utton=\"2\"><Trigger Inputs=\"0\" \xC3In=\"a\" " + r +
                             "In=\"b\" \xC4In=\"c\" /></Device>";
    auto config = parseElement(file);
    ASSERT_NE(config, nullptr);
    CTriggerBoard board(io_, actions_, documents_.sink(), *config);
    const std::string text = printElement(board.buildConfigElement().get());
    // Parsing the text again shows that no repeated attribute is left, apart from the exact
    // comparison below.
    TiXmlDocument reread;
    reread.Parse(text.c_str());
    EXPECT_FALSE(reread.Error()) << reread.ErrorDesc() << ": " << text;
    EXPECT_EQ(text, "<Device Number=\"7\" Firmware=\"2.31\" " + r + r + "utton=\"1\">" +
                        "<Trigger Inputs=\"0\" " + r + "In=\"a\" /></Device>");
}

// Shutting down drops a placeholder's element: it is no placeholder any more and, never
// open, yields no element.
TEST_F(ConfigElementTest, DroppedSavedElementIsGone) {
    CTriggerBoard board(io_, actions_, documents_.sink(), *parseElement(R"(<Device Number="7"/>)"));
    board.dropSavedConfig();
    EXPECT_FALSE(board.isPlaceholder());
    // With the saved element gone and no device ever opened, the board has nothing to build from
    // and returns null.
    EXPECT_EQ(board.buildConfigElement(), nullptr);
}

TEST_F(ConfigElementTest, NeverOpenedBoardYieldsNoElement) {
    CTriggerBoard board(io_, actions_, documents_.sink());
    EXPECT_EQ(board.getStatus(), NotOpen);
    EXPECT_EQ(board.buildConfigElement(), nullptr);
    plug("1-1", smallBoard());
    // Another board is on the bus, so the open fails over the serial and not for want of a device.
    // A first open that fails leaves no element, unlike a failed re-open.
    EXPECT_EQ(board.openDevice("NOSUCH"), OpenFailed);
    EXPECT_EQ(board.buildConfigElement(), nullptr);
}

// A re-open that fails leaves a closed device; the element stays the one of the open board.
TEST_F(ConfigElementTest, FailedReopenKeepsTheLastElement) {
    writeIni("[device0]\nserial=S1\n");
    auto model = plug("1-1", smallBoard());
    auto board = openBoard(io_, "S1");
    setUp(*board);
    auto config = parseElement(
        R"(<D><Trigger><Output Number="1" Name="Siren" NormallyLow="1"/></Trigger></D>)");
    board->applyConfig(*config);
    const std::string before = printElement(board->buildConfigElement().get());

    simbus::SimBus::instance().clear();  // unplugged
    EXPECT_NE(board->openDevice("S1"), 0);
    EXPECT_NE(board->getStatus(), NoError);
    EXPECT_NE(board->getStatus(), ThreadStopped);
    EXPECT_EQ(printElement(board->buildConfigElement().get()), before);
    // Makes sure that the kept text holds the applied values; two equal texts with default names
    // would pass the comparison above.
    EXPECT_NE(before.find(R"(Name="Siren" NormallyLow="1")"), std::string::npos);
}

// While the device is closed the board has no points to take an element, so its kept
// element does, by the same rules; the next open applies it.
TEST_F(ConfigElementTest, AnElementAppliedWhileClosedReachesTheBoardAtItsNextOpen) {
    writeIni("[device1]\nserial=00A0C9123450\n");
    auto model = BoardModel::poe(2);
    model->setSerial("00A0C9123450");
    plug("1-1", model);
    auto board = openBoard(io_, "00A0C9123450");
    setUp(*board);
    board->buildConfigElement();         // saved after its open, as every discovery pass does
    simbus::SimBus::instance().clear();  // unplugged
    ASSERT_NE(board->openDevice("00A0C9123450"), 0);
    // With no points on the board, the limits for the numbers below can come only from the kept
    // element, which lists 4 inputs, 2 outputs and 2 ports.
    ASSERT_EQ(board->getCount(IoInputs), 0u);

    // Mixes usable entries with ones to be skipped: input 4, output -1 and port 2 are out of
    // range, and one input has no number. The control character in "Door" is replaced, a polarity
    // of "7" counts as 1, and the given MACAddress is not taken over.
    auto config = parseElement(
        "<D><Trigger><Input Number=\"0\" Name=\"Door\x01\" NormallyClosed=\"7\"/>"
        "<Input Number=\"4\" Name=\"Beyond\" NormallyClosed=\"1\"/><Input Name=\"NoNumber\"/>"
        "<Output Number=\"1\" NormallyLow=\"1\"/><Output Number=\"0\" Name=\"Gate\"/>"
        "<Output Number=\"-1\" Name=\"Negative\"/></Trigger>"
        "<PoE><Port Number=\"1\" Name=\"Camera\" MACAddress=\"ignored\"/>"
        "<Port Number=\"2\" Name=\"None\"/></PoE></D>");
    ASSERT_TRUE(board->applyConfig(*config));
    // The first input is an ordinary literal because a raw one would not turn the escapes into
    // bytes. MaxPower is 0 since this test sets no such value in the model.
    const std::string expected =
        R"(<Device Number="2" Name="PoE Switch IO" Serial="00A0C9123450" Firmware="3.02" Button="0" PowerSupply="0">)"
        R"(<Trigger Inputs="4" Outputs="2">)"
        "<Input Number=\"0\" Name=\"Door\xEF\xBF\xBD\" NormallyClosed=\"1\" />"
        R"(<Input Number="1" Name="Input 2" NormallyClosed="0" />)"
        R"(<Input Number="2" Name="Input 3" NormallyClosed="0" />)"
        R"(<Input Number="3" Name="Input 4" NormallyClosed="0" />)"
        R"(<Output Number="0" Name="Gate" NormallyLow="0" Relay="1" />)"
        R"(<Output Number="1" Name="Output 2" NormallyLow="1" Relay="0" />)"
        R"(</Trigger><PoE MaxPower="0">)"
        R"(<Port Number="0" Name="Port 1" MACAddress="00-A0-C9-12-34-50" />)"
        R"(<Port Number="1" Name="Camera" MACAddress="00-A0-C9-12-34-51" />)"
        R"(</PoE></Device>)";
    // A copy the test owns; it is applied to the board after the re-open below.
    std::unique_ptr<TiXmlElement> kept = board->buildConfigElement();
    EXPECT_EQ(printElement(kept.get()), expected);
    // Without a Trigger child the whole element is refused, so its port name is not taken either.
    EXPECT_FALSE(
        board->applyConfig(*parseElement(R"(<D><PoE><Port Number="0" Name="X"/></PoE></D>)")));
    EXPECT_EQ(printElement(board->buildConfigElement().get()), expected) << "no Trigger: no change";

    // Back: the re-open applies the kept element, as discovery does.
    plug("1-1", model);
    ASSERT_EQ(board->openDevice("00A0C9123450"), 0);
    setUp(*board);
    ASSERT_TRUE(board->applyConfig(*kept));
    // The values have moved from the kept element to the points of the open board: NormallyClosed
    // "1" reads as normal state 0.
    EXPECT_EQ(board->getNormalState(IoInputs, 0), 0);
    EXPECT_EQ(board->getNormalState(IoOutputs, 1), 0);
    EXPECT_EQ(board->getPortNames()[1], "Camera");
    // The same text as while closed, so a name that already holds U+FFFD passes through a second
    // time unchanged.
    EXPECT_EQ(printElement(board->buildConfigElement().get()), expected);
}

// Texts the board supplies may hold any bytes; the printed element stays XML 1.0.
TEST_F(ConfigElementTest, ControlBytesAndBadUtf8FromTheBoardAreReplaced) {
    auto model = smallBoard();
    // The length counts all nine bytes, the last being a UTF-8 lead byte with nothing after it.
    // The firmware text is split so that the 1 does not join the escape \x1F.
    model->setName(std::string("Bad\x01name\xC3", 9))
        .setFirmware(
            "2.\x1F"
            "1");
    plug("1-1", model);
    auto board = openBoard(io_, "S1");
    setUp(*board);
    // Parsing turns &amp; into "&", so the name is the five characters &#x0; and not a zero
    // character.
    auto config = parseElement(R"(<D><Trigger><Input Number="0" Name="&amp;#x0;"/></Trigger></D>)");
    board->applyConfig(*config);
    TiXmlDocument document;
    // LinkEndChild takes ownership of the node, hence the release(); the document deletes it.
    document.LinkEndChild(board->buildConfigElement().release());
    TiXmlPrinter printer;
    printer.SetStreamPrinting();
    document.Accept(&printer);
    const std::string text = printer.Str();
    EXPECT_NE(text.find("Name=\"Bad\xEF\xBF\xBDname\xEF\xBF\xBD\""), std::string::npos) << text;
    EXPECT_NE(text.find("Firmware=\"2.\xEF\xBF\xBD"
                        "1\""),
              std::string::npos)
        << text;
    // TinyXML's printer passes text that looks like a hexadecimal reference through unescaped and
    // writes control characters as references. XML 1.0 allows neither &#x0; nor &#x1;, so neither
    // may appear in the text.
    EXPECT_EQ(text.find("&#x0"), std::string::npos) << text;
    EXPECT_EQ(text.find("&#x1"), std::string::npos) << text;
    // The name that looks like a character reference reads back as it was.
    TiXmlDocument back;
    back.Parse(text.c_str());
    ASSERT_FALSE(back.Error());
    EXPECT_STREQ(
        back.RootElement()->FirstChildElement("Trigger")->FirstChildElement("Input")->Attribute(
            "Name"),
        "&#x0;");
}

}  // namespace
}  // namespace korvel::test
