// The IO table: placing points in the state report, the windows of both protocols,
// polarity, one-shot points, the watchdog rule, poll periods and flashing.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "device/io_table.h"
#include "link/result_code.h"

// Counts every allocation of this test program, so the report walks can show they make none.
namespace {
// Constant-initialised, so it is ready for allocations made while other globals are still being
// constructed, and atomic because operator new may run on any thread.
std::atomic<long> gAllocations{0};
}  // namespace

// GCC takes new and delete for a matched pair of its own and objects to malloc and free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator new for the whole program, so allocations inside vectors and
// strings are counted too. malloc(0) may return null, so a request for 0 bytes asks for 1. Failure
// must throw, since callers of this form never test for null.
void* operator new(std::size_t size) {
    ++gAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Must go through free, because the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form, which the compiler may call when it knows the size; it has to release memory the
// same way as the unsized one.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace korvel {
namespace {

using boost::posix_time::hours;
using boost::posix_time::microseconds;
using boost::posix_time::milliseconds;
using boost::posix_time::minutes;
using boost::posix_time::ptime;

// A fixed instant handed to fillReport and outputLevel, so flash phases depend on the numbers in a
// test and not on the clock.
const ptime kT0(boost::gregorian::date(2024, 3, 1), hours(12));

// The flags go in before build because they choose the mask the codes are read with: 0x81 becomes
// an output with flags 0 and is dropped with flags 1. A failed build is recorded as a test
// failure, but the table is still returned.
IoTable built(const std::vector<uint8_t>& codes, uint32_t flags = 0) {
    IoTable t;
    t.setBoardFlags(flags);
    EXPECT_EQ(t.build(codes.data(), codes.size()), NoError);
    return t;
}

// ---- building ----

struct Placed {
    uint32_t type;
    uint32_t index;
    // Bit offset from the start of the report, not a byte offset: a word at byte 3 has address 24.
    uint32_t address;
    // The low byte repeats the masked code, so a relay made from 0x41 ends in 41 while a plain
    // output ends in 01.
    uint32_t attributes;
};

// One list of codes and the table expected from it. Bits take the next free bit and words start at
// the next byte boundary, so addresses depend on everything before them. For {0, 0, 5, 1} the
// inputs take bits 0 and 1, the word bits 8 to 23 and the output bit 24; 25 bits round up to 4
// bytes.
struct BuildCase {
    const char* name;
    std::vector<uint8_t> codes;
    uint32_t flags;
    std::vector<Placed> points;  // those worth checking
    uint32_t reportSize;
    // A dropped code still uses up its bit. In {0, 13, 0} the second input lands on bit 2, and the
    // table counts 3 - 1 = 2 points.
    size_t dropped = 0;  // codes that make no point
};

TEST(IoTableBuild, PlacesPointsAndSizesTheReport) {
    const BuildCase cases[] = {
        {"inputs, watchdog word, output",
         {0, 0, 5, 1},
         0,
         {{0, 0, 0, 0}, {0, 1, 1, 0}, {5, 0, 8, 0x605}, {1, 0, 24, 0x401}},
         4},
        {"0x81 is an output under the basic mask", {0x81}, 0, {{1, 0, 0, 0x401}}, 1},
        {"0x81 is dropped under the extended mask but keeps its bit",
         {0x81, 0},
         1,
         {{0, 0, 1, 0}},
         1,
         1},
        {"relay, basic", {0x41}, 0, {{1, 0, 0, 0x441}}, 1},
        {"relay, extended", {0x41}, 1, {{1, 0, 0, 0x441}}, 1},
        {"relay and output share the list",
         {1, 0x41, 1},
         1,
         {{1, 0, 0, 0x401}, {1, 1, 1, 0x441}, {1, 2, 2, 0x401}},
         1},
        {"code 13 takes a bit", {0, 13, 0}, 0, {{0, 0, 0, 0}, {0, 1, 2, 0}}, 1, 1},
        {"0xC5 masks to 0x45, dropped", {0xC5, 2}, 0, {{2, 0, 1, 0x002}}, 1, 1},
        {"words align to bytes",
         {0, 8, 0, 8, 12},
         1,
         {{0, 0, 0, 0}, {8, 0, 8, 0x208}, {0, 1, 24, 0}, {8, 1, 32, 0x208}, {12, 0, 48, 0x60C}},
         8},
        {"word on a byte boundary needs no padding",
         {0, 0, 0, 0, 0, 0, 0, 0, 9},
         1,
         {{0, 7, 7, 0}, {9, 0, 8, 0xA09}},
         3},
        {"nothing", {}, 0, {}, 0},
    };
    for (const BuildCase& c : cases) {
        SCOPED_TRACE(c.name);
        const IoTable t = built(c.codes, c.flags);
        EXPECT_EQ(t.reportSize(), c.reportSize);
        EXPECT_EQ(t.totalCount(), c.codes.size() - c.dropped);
        for (const Placed& p : c.points) {
            // Stops the test before point() is called with an index the list does not have.
            ASSERT_LT(p.index, t.count(p.type));
            const IoPoint& point = t.point(p.type, p.index);
            EXPECT_EQ(point.address, p.address) << p.type << "/" << p.index;
            EXPECT_EQ(point.attributes, p.attributes) << p.type << "/" << p.index;
            // A new point reads logical 0 whatever its kind: a bit has raw 1 under normal state 1,
            // a word has raw 0.
            EXPECT_EQ(t.getValue(p.type, p.index), 0);
            EXPECT_EQ(point.changed, 0);
        }
    }
}

// A bit's logical value is its raw level compared with its normal state: equal reads 0, different
// reads 1. Starting both at 1 makes a new bit inactive. Words carry plain numbers, so their normal
// state stays 0.
TEST(IoTableBuild, PolarityStartsAtOneForBitsAndZeroForWords) {
    const IoTable t = built({0, 1, 0x41, 5, 9});
    EXPECT_EQ(t.getNormalState(0, 0), 1);
    EXPECT_EQ(t.getNormalState(1, 0), 1);
    EXPECT_EQ(t.getNormalState(1, 1), 1);
    EXPECT_EQ(t.point(1, 0).raw, 1u);
    EXPECT_EQ(t.getNormalState(5, 0), 0);
    EXPECT_EQ(t.point(9, 0).raw, 0u);
    EXPECT_FALSE(t.isRelay(1, 0));
    EXPECT_TRUE(t.isRelay(1, 1));
    // The list holds two outputs, so index 2 is out of range; isRelay answers false there instead
    // of an error code.
    EXPECT_FALSE(t.isRelay(1, 2));
}

// reset drops the points but not what was derived from them or set beside them: poll period 200
// (the shorter of 200 and 300), board flags 1 and report size 1 all survive. The appends in
// between do not alter these either, so the report size follows build and not the lists.
TEST(IoTableBuild, ResetEmptiesTheListsButKeepsTheRest) {
    IoTable t = built({0, 1, 1, 4}, 1);
    ASSERT_EQ(t.configurePoint(4, 0, 1, 200, 300), NoError);
    t.reset();
    EXPECT_EQ(t.totalCount(), 0u);
    for (uint32_t type = 0; type < kIoTypeCount; ++type) {
        EXPECT_EQ(t.count(type), 0u);
        EXPECT_EQ(t.append(type, IoPoint(static_cast<int32_t>(type))), NoError);
    }
    // The type count itself is the first invalid type.
    EXPECT_EQ(t.append(kIoTypeCount, IoPoint()), PointOutOfRange);
    EXPECT_EQ(t.pollPeriod(), 200);
    EXPECT_EQ(t.boardFlags(), 1u);
    EXPECT_EQ(t.reportSize(), 1u);
}

TEST(IoTableBuild, ResizeAndClearType) {
    IoTable t = built({1, 1, 1});
    EXPECT_EQ(t.resize(1, 1), NoError);
    EXPECT_EQ(t.count(1), 1u);
    EXPECT_EQ(t.resize(0, 2), NoError);
    // Points added by growing a list come with the attributes of their type, which are 0 for an
    // input.
    EXPECT_EQ(t.point(0, 1).attributes, 0u);
    EXPECT_EQ(t.clearType(1), NoError);
    EXPECT_EQ(t.count(1), 0u);
    EXPECT_EQ(t.totalCount(), 2u);
    EXPECT_EQ(t.resize(13, 1), PointOutOfRange);
    EXPECT_EQ(t.clearType(13), PointOutOfRange);
}

// ---- windows ----

struct Protocol {
    const char* name;
    uint32_t flags;
    uint32_t window;
    // Distance between the starts of neighbouring windows. It is 2 bytes less than the window in
    // both protocols, so a word that begins on a window's last byte lies whole in the next window.
    uint32_t step;
    std::vector<uint8_t> codes;
};

// Extended: eight bit types in byte 0, then words at every odd byte, so words start on the
// last bytes (55, 109) of the windows at 0 and 54. Basic: words at even bytes up to 27,
// one bit at 28, then words at odd bytes, so words start on bytes 26 and 51.
Protocol extendedProtocol() {
    // The first eight codes fill byte 0, the 66 words take bytes 1 to 132 and the closing eight
    // bits byte 133. The report is thus 134 bytes long, read through windows at 0, 54 and 108.
    Protocol p{"extended", 1, 56, 54, {0, 1, 2, 3, 4, 6, 7, 0x41}};
    const uint8_t words[] = {8, 9, 10, 11, 12, 5};
    for (int i = 0; i < 66; ++i) {
        p.codes.push_back(words[i % 6]);
    }
    p.codes.insert(p.codes.end(), {0, 1, 2, 3, 4, 6, 0x41, 0});
    return p;
}

// Nine bits spill into byte 1, so the first word is aligned to byte 2. With the later bit and
// words the report has 71 bytes, read through windows at 0, 25 and 50.
Protocol basicProtocol() {
    Protocol p{"basic", 0, 27, 25, {0, 1, 2, 3, 4, 6, 7, 0x41, 0}};
    for (int i = 0; i < 13; ++i) {  // bytes 2..27
        p.codes.push_back(i % 2 == 0 ? 8 : 5);
    }
    p.codes.push_back(1);           // byte 28
    for (int i = 0; i < 21; ++i) {  // bytes 29..70
        p.codes.push_back(i % 2 == 0 ? 9 : 12);
    }
    return p;
}

// Finds the word that starts on the given byte; a word that merely has its second byte there does
// not match. The pointer refers into the table's own list, so the table must outlive it and its
// lists must not be resized while it is used.
const IoPoint* wordAt(const IoTable& t, uint32_t byte) {
    for (uint32_t type = 0; type < kIoTypeCount; ++type) {
        for (uint32_t i = 0; i < t.count(type); ++i) {
            const IoPoint& p = t.point(type, i);
            if (p.isWord() && p.address == byte * 8) {
                return &p;
            }
        }
    }
    return nullptr;
}

// An image of the whole report with a distinct value for every point, written bit by bit
// from the addresses, with room for a full window past the end.
std::vector<uint8_t> imageFor(const IoTable& t, uint32_t window) {
    // The last window runs past the report's end: in the extended protocol it starts at 108 and
    // covers 56 bytes, though the report ends at 134. The zero padding keeps that read inside the
    // vector.
    std::vector<uint8_t> image(t.reportSize() + window, 0);
    // Runs on across types instead of restarting, so that words of different types get different
    // values as well.
    uint32_t k = 0;
    for (uint32_t type = 0; type < kIoTypeCount; ++type) {
        for (uint32_t i = 0; i < t.count(type); ++i, ++k) {
            const IoPoint& p = t.point(type, i);
            if (p.isWord()) {
                // The low byte is made odd and therefore never zero, so a word left out of a
                // window can be told from one that was written. For k = 1 it is 42 | 1 = 43.
                image[p.address / 8] = static_cast<uint8_t>((k * 37 + 5) | 1);
                // This byte alone tells the words apart, as k stays far below the 192 at which it
                // would wrap.
                image[p.address / 8 + 1] = static_cast<uint8_t>(k + 0x40);
            } else if (k % 3 != 0) {
                image[p.address / 8] |= static_cast<uint8_t>(1u << (p.address % 8));
            }
        }
    }
    return image;
}

// Reads a point straight from the image, independently of the table's own decoding. Words are
// little-endian, so 0x34 0x12 gives 0x1234, and bits count from the lowest of their byte.
uint32_t rawIn(const std::vector<uint8_t>& image, const IoPoint& p) {
    const uint32_t byte = p.address / 8;
    if (p.isWord()) {
        return image[byte] | (image[byte + 1] << 8);
    }
    return (image[byte] >> (p.address % 8)) & 1u;
}

class IoTableWindows : public ::testing::TestWithParam<Protocol> {};

// Checks the layouts the other window tests rest on: the report needs exactly three windows, and a
// word starts on the last byte of both the first and the second. A change to the code lists that
// breaks this fails here first.
TEST_P(IoTableWindows, ThreeWindowsCoverTheReport) {
    const Protocol& pr = GetParam();
    const IoTable t = built(pr.codes, pr.flags);
    ASSERT_GT(t.reportSize(), 2 * pr.step);
    ASSERT_LE(t.reportSize(), 3 * pr.step);
    ASSERT_NE(wordAt(t, pr.window - 1), nullptr);
    ASSERT_NE(wordAt(t, pr.step + pr.window - 1), nullptr);
}

// Raw values are compared before anything is filled, because filling makes a one-shot point fall
// back and would change its raw value.
TEST_P(IoTableWindows, ApplyThenFillRoundTrips) {
    const Protocol& pr = GetParam();
    IoTable t = built(pr.codes, pr.flags);
    const std::vector<uint8_t> image = imageFor(t, pr.window);
    for (uint32_t off = 0; off < t.reportSize(); off += pr.step) {
        EXPECT_EQ(t.applyReport(image.data() + off, off, pr.window, kMaskAll), NoError);
    }
    for (uint32_t type = 0; type < kIoTypeCount; ++type) {
        for (uint32_t i = 0; i < t.count(type); ++i) {
            EXPECT_EQ(t.point(type, i).raw, rawIn(image, t.point(type, i))) << type << "/" << i;
        }
    }

    std::vector<uint8_t> out(image.size(), 0);
    std::vector<uint8_t> window(pr.window);
    for (uint32_t off = 0; off < t.reportSize(); off += pr.step) {
        // fillReport writes just the points that lie in the window, so bytes left from the
        // previous pass would otherwise be merged into the output.
        std::fill(window.begin(), window.end(), 0);
        EXPECT_EQ(t.fillReport(window.data(), off, pr.window, kMaskAll, kT0), NoError);
        // A word split by a window edge is left zero in that window and written whole in
        // its neighbour, so the windows together give the image.
        for (uint32_t i = 0; i < pr.window && off + i < t.reportSize(); ++i) {
            out[off + i] |= window[i];
        }
    }
    out.resize(t.reportSize());
    EXPECT_EQ(out, std::vector<uint8_t>(image.begin(), image.begin() + t.reportSize()));
}

// Runs for both window edges: bytes 55 and 109 in the extended protocol, 26 and 51 in the basic
// one. Taking or sending half a word would mix an old byte with a new one, so the word is skipped
// until a window holds both bytes.
TEST_P(IoTableWindows, WordOnTheLastByteWaitsForTheNextWindow) {
    const Protocol& pr = GetParam();
    for (uint32_t off : {0u, pr.step}) {
        SCOPED_TRACE(off);
        IoTable t = built(pr.codes, pr.flags);
        const std::vector<uint8_t> image = imageFor(t, pr.window);
        const uint32_t byte = off + pr.window - 1;
        const IoPoint* word = wordAt(t, byte);
        ASSERT_NE(word, nullptr);

        t.applyReport(image.data() + off, off, pr.window, kMaskAll);
        // Still the initial value of a word: the window held the low byte only.
        EXPECT_EQ(word->raw, 0u);
        t.applyReport(image.data() + off + pr.step, off + pr.step, pr.window, kMaskAll);
        EXPECT_EQ(word->raw, rawIn(image, *word));
        // Without a nonzero byte here, the zero expected at the end of the filled window would
        // prove nothing.
        ASSERT_NE(image[byte], 0);

        std::vector<uint8_t> window(pr.window, 0);
        t.fillReport(window.data(), off, pr.window, kMaskAll, kT0);
        EXPECT_EQ(window[pr.window - 1], 0);
        t.fillReport(window.data(), off + pr.step, pr.window, kMaskAll, kT0);
        // Seen from the next window the word starts at index window - step - 1, which is 1 in both
        // protocols. The buffer still holds the previous window, so the word has to replace those
        // bytes, not be merged into them.
        EXPECT_EQ(window[pr.window - pr.step - 1], image[byte]);
        EXPECT_EQ(window[pr.window - pr.step], image[byte + 1]);
    }
}

TEST_P(IoTableWindows, MasksSelectReadOnlyOrWritableTypes) {
    const Protocol& pr = GetParam();
    IoTable t = built(pr.codes, pr.flags);
    const std::vector<uint8_t> image = imageFor(t, pr.window);
    for (uint32_t off = 0; off < t.reportSize(); off += pr.step) {
        t.applyReport(image.data() + off, off, pr.window, kMaskReadOnly);
    }
    for (uint32_t type = 0; type < kIoTypeCount; ++type) {
        for (uint32_t i = 0; i < t.count(type); ++i) {
            const IoPoint& p = t.point(type, i);
            // The raw value a point has after build, which writable points must keep when a
            // read-only report is applied.
            const uint32_t initial = p.isWord() ? 0 : 1;
            EXPECT_EQ(p.raw, isWritableType(type) ? initial : rawIn(image, p)) << type;
        }
    }
    // Only the writable points are written with mask 2; the window holds zeros elsewhere.
    std::vector<uint8_t> window(pr.window, 0);
    t.fillReport(window.data(), 0, pr.window, kMaskWritable, kT0);
    const IoPoint& input = t.point(IoInputs, 0);
    EXPECT_EQ(window[input.address / 8] & (1u << (input.address % 8)), 0u);
    // The read-only reports above did not touch the output, so its raw level is still the initial
    // 1 and its bit must be set.
    const IoPoint& output = t.point(IoOutputs, 0);
    EXPECT_NE(window[output.address / 8] & (1u << (output.address % 8)), 0u);
}

TEST_P(IoTableWindows, ReportWalksAllocateNothing) {
    const Protocol& pr = GetParam();
    IoTable t = built(pr.codes, pr.flags);
    // Makes one output flash and lights it, so the walk also takes the path that works out a flash
    // phase.
    t.configurePoint(IoOutputs, 0, 1, 100, 100);
    t.setValue(IoOutputs, 0, 1);
    const std::vector<uint8_t> image = imageFor(t, pr.window);
    std::vector<uint8_t> window(pr.window, 0);
    // Taken after every buffer exists and the table is set up, so the difference covers the two
    // report calls alone.
    const long before = gAllocations.load();
    for (uint32_t off = 0; off < t.reportSize(); off += pr.step) {
        t.applyReport(image.data() + off, off, pr.window, kMaskAll);
        t.fillReport(window.data(), off, pr.window, kMaskAll);
    }
    EXPECT_EQ(gAllocations.load(), before);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, IoTableWindows,
                         ::testing::Values(extendedProtocol(), basicProtocol()),
                         [](const ::testing::TestParamInfo<Protocol>& p) {
                             // The protocol name becomes the end of the test's name, so it may
                             // hold only characters that GoogleTest accepts there.
                             return std::string(p.param.name);
                         });

// ---- values, polarity, checks ----

TEST(IoTableValues, RangeIsCheckedBeforeWritability) {
    IoTable t = built({0, 1, 5});
    EXPECT_EQ(t.setValue(IoInputs, 0, 1), ParameterValueInvalid);
    // An input is not writable either, so the code returned shows which check came first: a bad
    // index wins over a point that cannot be set.
    EXPECT_EQ(t.setValue(IoInputs, t.count(IoInputs), 1), PointOutOfRange);
    EXPECT_EQ(t.setValue(IoOutputs, 1, 1), PointOutOfRange);
    EXPECT_EQ(t.setValue(13, 0, 1), PointOutOfRange);
    EXPECT_EQ(t.getValue(13, 0), PointOutOfRange);
    EXPECT_EQ(t.getValue(IoInputs, 1), PointOutOfRange);
    EXPECT_EQ(t.getNormalState(IoOutputs, 5), PointOutOfRange);
    EXPECT_EQ(t.takeChanged(IoWatchdog, 1), PointOutOfRange);
    EXPECT_EQ(t.configurePoint(IoOutputs, 1, 1, 0, 0), PointOutOfRange);
    // The largest unsigned type must be caught by the range check and not wrap into a valid list.
    EXPECT_EQ(t.configurePoint(0xFFFFFFFFu, 0, 1, 0, 0), PointOutOfRange);
    EXPECT_FALSE(t.isRelay(IoOutputs, 1));
    EXPECT_EQ(t.count(13), 0u);
    // None of the refused calls above may make the device send outputs.
    EXPECT_FALSE(t.outputsChanged());
    EXPECT_EQ(t.setValue(IoOutputs, 0, 1), NoError);
    EXPECT_EQ(t.getValue(IoOutputs, 0), 1);
    EXPECT_TRUE(t.outputsChanged());
}

// Setting the value the watchdog already holds stores 65535 instead, so a repeated order still
// differs from the last one. Four sets of 1000 therefore store 1000, 65535, 1000, 65535, and each
// of them raises the changed flag.
TEST(IoTableValues, WatchdogRepeatGoesThrough65535) {
    IoTable t = built({5});
    for (int32_t expected : {1000, 65535, 1000, 65535}) {
        t.setOutputsChanged(false);
        EXPECT_EQ(t.setValue(IoWatchdog, 0, 1000), NoError);
        EXPECT_EQ(t.getValue(IoWatchdog, 0), expected);
        EXPECT_TRUE(t.outputsChanged());
    }
    uint8_t window[56] = {};
    t.fillReport(window, 0, sizeof window, kMaskAll, kT0);
    // The last round stored 65535, which fills both bytes of the word.
    EXPECT_EQ(window[0], 0xFF);
    EXPECT_EQ(window[1], 0xFF);
}

TEST(IoTableValues, FillLeavesTheOutputsChangedFlagToTheDevice) {
    IoTable t = built({1, 1});
    t.setValue(IoOutputs, 0, 1);
    ASSERT_TRUE(t.outputsChanged());
    uint8_t window[27] = {};
    t.fillReport(window, 0, sizeof window, kMaskAll);
    EXPECT_TRUE(t.outputsChanged());
    t.setOutputsChanged(false);
    t.fillReport(window, 0, sizeof window, kMaskAll);
    EXPECT_FALSE(t.outputsChanged());
}

// A new normal state treats the two directions differently. An output keeps its logical value, so
// its raw level flips and must be sent. An input keeps the raw level the board reported, so its
// logical value flips from 0 to 1 and counts as a change, which takeChanged hands out once.
TEST(IoTableValues, NormalStateChangeKeepsAnOutputAndFlipsAnInput) {
    IoTable t = built({0, 1});
    ASSERT_EQ(t.setValue(IoOutputs, 0, 1), NoError);
    t.setOutputsChanged(false);
    const uint32_t outRaw = t.point(IoOutputs, 0).raw;
    const uint32_t inRaw = t.point(IoInputs, 0).raw;

    EXPECT_EQ(t.configurePoint(IoOutputs, 0, 0, 0, 0), NoError);
    EXPECT_EQ(t.getNormalState(IoOutputs, 0), 0);
    EXPECT_EQ(t.getValue(IoOutputs, 0), 1);
    EXPECT_EQ(t.point(IoOutputs, 0).raw, outRaw ^ 1);
    EXPECT_TRUE(t.outputsChanged());

    EXPECT_EQ(t.configurePoint(IoInputs, 0, 0, 0, 0), NoError);
    EXPECT_EQ(t.getNormalState(IoInputs, 0), 0);
    EXPECT_EQ(t.getValue(IoInputs, 0), 1);
    EXPECT_EQ(t.point(IoInputs, 0).raw, inRaw);
    EXPECT_EQ(t.takeChanged(IoInputs, 0), 1);
    EXPECT_EQ(t.takeChanged(IoInputs, 0), 0);
}

// Each triple is normal state, on time and off time. The calls succeed but store nothing, so the
// 100 ms times do not shorten the poll period either.
TEST(IoTableValues, WordPointsRefusePolarityAndFlashing) {
    IoTable t = built({5, 12});
    for (auto args : {std::vector<int32_t>{1, 0, 0}, {0, 100, 100}, {0, 0, 100}}) {
        EXPECT_EQ(t.configurePoint(IoWatchdog, 0, static_cast<uint8_t>(args[0]), args[1], args[2]),
                  NoError);
        const IoPoint& p = t.point(IoWatchdog, 0);
        EXPECT_EQ(p.normal, 0);
        EXPECT_EQ(p.raw, 0u);
        EXPECT_EQ(p.onTime, 0);
        EXPECT_EQ(p.offTime, 0);
        EXPECT_EQ(p.changed, 0);
    }
    EXPECT_FALSE(t.outputsChanged());
    EXPECT_EQ(t.pollPeriod(), 900);
}

TEST(IoTableValues, SilentPointsNeverReportChanges) {
    IoTable t = built({9, 8}, 1);
    const uint8_t report[4] = {0x34, 0x12, 0x01, 0x00};
    t.applyReport(report, 0, sizeof report, kMaskAll);
    EXPECT_EQ(t.getValue(IoPoeVoltage, 0), 0x1234);
    // The change is recorded on the point even for a silent type; takeChanged clears the mark but
    // answers 0.
    EXPECT_EQ(t.point(IoPoeVoltage, 0).changed, 1);
    EXPECT_EQ(t.takeChanged(IoPoeVoltage, 0), 0);
    EXPECT_EQ(t.point(IoPoeVoltage, 0).changed, 0);
    EXPECT_EQ(t.takeChanged(IoPoeStatus, 0), 1);
    EXPECT_EQ(t.takeChanged(IoPoeStatus, 0), 0);
}

// Clearing sets the logical value to 0, not the raw level. The input reads 1 through its normal
// state 0 and keeps that under the writable mask.
TEST(IoTableValues, ClearValuesBySelectedTypes) {
    IoTable t = built({0, 1, 4});
    t.setValue(IoOutputs, 0, 1);
    t.setValue(IoRaidLeds, 0, 1);
    t.configurePoint(IoInputs, 0, 0, 0, 0);  // input now reads 1
    EXPECT_EQ(t.clearValues(kMaskWritable), NoError);
    EXPECT_EQ(t.getValue(IoOutputs, 0), 0);
    EXPECT_EQ(t.getValue(IoRaidLeds, 0), 0);
    EXPECT_EQ(t.getValue(IoInputs, 0), 1);
    t.clearValues(kMaskAll);
    EXPECT_EQ(t.getValue(IoInputs, 0), 0);
}

TEST(IoTableOneShot, PoeResetIsSentOnceThenFallsBack) {
    IoTable t = built({7}, 1);
    ASSERT_EQ(t.getNormalState(IoPoeReset, 0), 1);
    ASSERT_EQ(t.setValue(IoPoeReset, 0, 1), NoError);
    // The request is logical 1 under normal state 1, so the level sent is 0.
    EXPECT_EQ(t.point(IoPoeReset, 0).raw, 0u);

    uint8_t window[56] = {};
    window[0] = 0xFF;  // the level is cleared, not just left out
    t.fillReport(window, 0, sizeof window, kMaskAll, kT0);
    EXPECT_EQ(window[0] & 1, 0);
    EXPECT_EQ(t.point(IoPoeReset, 0).raw, 1u);
    EXPECT_EQ(t.getValue(IoPoeReset, 0), 0);

    // Starts from zero this time, so the bit is seen set only if the fill writes the resting
    // level.
    window[0] = 0;
    t.fillReport(window, 0, sizeof window, kMaskAll, kT0);
    EXPECT_EQ(window[0] & 1, 1);
    EXPECT_EQ(t.getValue(IoPoeReset, 0), 0);
}

// A reset request in the two bytes that close one window and open the next must reach the
// board in both; falling back after the first would take it back in the second.
TEST(IoTableOneShot, ResetInTheSharedBytesGoesOutInBothWindows) {
    struct Windows {
        uint32_t flags, window, step;
    };
    for (const Windows w : {Windows{1, 56, 54}, Windows{0, 27, 25}}) {
        SCOPED_TRACE(w.window);
        std::vector<uint8_t> codes(80, 0);  // bytes 0..9
        codes.push_back(7);                 // reset 0 at byte 10, inside window 0 only
        // Pads with inputs up to the start of the second window: bit 432 for a step of 54 bytes,
        // bit 200 for a step of 25.
        codes.resize(w.step * 8, 0);
        codes.push_back(7);  // reset 1 at the first byte of window 1
        // Forty more bits take the report beyond the two shared bytes, so that a second window
        // really follows the first.
        codes.resize(codes.size() + 40, 0);
        IoTable t = built(codes, w.flags);
        ASSERT_EQ(t.point(IoPoeReset, 1).address, w.step * 8);
        ASSERT_GT(t.reportSize(), w.step + kWindowOverlap);
        ASSERT_EQ(t.setValue(IoPoeReset, 0, 1), NoError);
        ASSERT_EQ(t.setValue(IoPoeReset, 1, 1), NoError);

        std::vector<uint8_t> first(w.window, 0xFF);
        t.fillReport(first.data(), 0, w.window, kMaskAll, kT0);
        EXPECT_EQ(first[10] & 1, 0);
        EXPECT_EQ(first[w.step] & 1, 0);
        // Reset 0 lies in the first window alone, so it falls back at once, while reset 1 has to
        // keep its request for the second window.
        EXPECT_EQ(t.point(IoPoeReset, 0).raw, 1u);
        EXPECT_EQ(t.point(IoPoeReset, 1).raw, 0u) << "taken back before its second window";

        std::vector<uint8_t> second(w.window, 0xFF);
        t.fillReport(second.data(), w.step, w.window, kMaskAll, kT0);
        EXPECT_EQ(second[0] & 1, 0);
        EXPECT_EQ(t.point(IoPoeReset, 1).raw, 1u);
    }
}

// ---- poll period ----

TEST(IoTablePoll, ShortestFlashTimeOfWritablePoints) {
    struct Flash {
        uint32_t type;
        uint32_t index;
        int32_t on;
        int32_t off;
    };
    struct {
        const char* name;
        std::vector<Flash> flashes;
        int32_t period;
    } const cases[] = {
        {"nothing flashes", {}, 900},
        {"raid LED at 125/125", {{IoRaidLeds, 0, 125, 125}}, 125},
        {"never below 50", {{IoOutputs, 0, 10, 30}}, 50},
        {"shortest of several", {{IoOutputs, 0, 300, 200}, {IoRaidLeds, 0, 400, 150}}, 150},
        {"only one time set", {{IoOutputs, 0, 100, 0}}, 900},
        {"inputs do not count", {{IoInputs, 0, 100, 100}}, 900},
        {"above the default", {{IoOutputs, 1, 5000, 5000}}, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoTable t = built({0, 1, 1, 4});
        for (const Flash& f : c.flashes) {
            ASSERT_EQ(t.configurePoint(f.type, f.index, 1, f.on, f.off), NoError);
        }
        EXPECT_EQ(t.computePollPeriod(), c.period);
        EXPECT_EQ(t.pollPeriod(), c.period);
    }
    IoTable empty;
    EXPECT_EQ(empty.computePollPeriod(), 900);
}

TEST(IoTablePoll, StoppingAFlashKeepsThePeriod) {
    IoTable t = built({1});
    t.configurePoint(IoOutputs, 0, 1, 125, 125);
    ASSERT_EQ(t.pollPeriod(), 125);
    // Removing the flash does not lengthen the stored period; it takes an explicit
    // computePollPeriod to return to 900.
    t.configurePoint(IoOutputs, 0, 1, 0, 0);
    EXPECT_EQ(t.pollPeriod(), 125);
    EXPECT_EQ(t.computePollPeriod(), 900);
}

// The period polled at: only points that flash now count, a lit one at its times.
TEST(IoTablePoll, ActivePeriodCountsOnlyPointsFlashingNow) {
    IoTable t = built({1, 4, 4});
    EXPECT_EQ(t.activePollPeriod(), 900);
    t.configurePoint(IoRaidLeds, 0, 1, 125, 125);
    t.configurePoint(IoRaidLeds, 1, 1, 300, 200);
    EXPECT_EQ(t.activePollPeriod(), 900) << "both dark";
    t.setValue(IoRaidLeds, 1, 1);
    // The lit LED's shorter time is its off time of 200; the dark one's 125 does not count yet.
    EXPECT_EQ(t.activePollPeriod(), 200);
    t.setValue(IoRaidLeds, 0, 1);
    EXPECT_EQ(t.activePollPeriod(), 125);
    t.setValue(IoRaidLeds, 0, 0);
    EXPECT_EQ(t.activePollPeriod(), 200);
    t.configurePoint(IoRaidLeds, 1, 1, 0, 0);
    EXPECT_EQ(t.activePollPeriod(), 900) << "lit, not flashing";
    t.configurePoint(IoOutputs, 0, 1, 10, 30);
    t.setValue(IoOutputs, 0, 1);
    EXPECT_EQ(t.activePollPeriod(), 50) << "never below 50";
}

// ---- flashing ----

IoPoint flashing(int32_t on, int32_t off, const ptime& nextToggle) {
    // Gives a lit output with normal state 1, so its raw level is 0 until the first toggle.
    // nextToggle is set last, so that the test's start time replaces whatever the earlier calls
    // left there.
    IoPoint p(IoOutputs);
    p.configure(1, on, off);
    p.setLogical(1);
    p.nextToggle = nextToggle;
    return p;
}

struct Step {
    int64_t atUs;  // since kT0
    uint32_t level;
};

// Steps must be in time order: outputLevel advances the point's phase and next toggle, so every
// call builds on the one before.
void runSteps(IoPoint& p, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        EXPECT_EQ(p.outputLevel(kT0 + microseconds(s.atUs)), s.level) << "at " << s.atUs << " us";
    }
}

// A toggle happens once the time is past nextToggle, not at it: 125000 us still gives 1 and 125001
// us gives 0. The next toggle is counted from the planned time and not from the call, so being 1
// us late each time does not add up, and after four toggles it stands at exactly 500 ms.
TEST(IoPointFlash, OnTimeHoldsLevelOneAndOffTimeLevelZero) {
    IoPoint even = flashing(125, 125, kT0);
    runSteps(even,
             {{0, 0}, {1, 1}, {125000, 1}, {125001, 0}, {250000, 0}, {250001, 1}, {375001, 0}});
    EXPECT_EQ(even.nextToggle, kT0 + milliseconds(500));

    IoPoint uneven = flashing(100, 300, kT0);
    runSteps(uneven, {{1, 1}, {100000, 1}, {100001, 0}, {400000, 0}, {400001, 1}, {500001, 0}});
}

// For such a long phase nextToggle becomes the time of the call itself. A second call at 1 us
// therefore changes nothing, while the one at 2 us toggles again.
TEST(IoPointFlash, PhaseOfAnHourOrMoreEndsAtTheNextCall) {
    const int32_t twoHours = 2 * 3600 * 1000;
    IoPoint p = flashing(twoHours, twoHours, kT0);
    runSteps(p, {{1, 1}, {1, 1}, {2, 0}, {3, 1}, {1000003, 0}});
    EXPECT_EQ(p.nextToggle, kT0 + microseconds(1000003));
}

// Ten minutes late, the first call toggles once and moves nextToggle to now instead of making up
// the missed phases. The call at 1 us toggles again, and from there the normal 125 ms rhythm
// resumes, ending the phase after 125000 us.
TEST(IoPointFlash, FallingBehindRestartsFromNow) {
    IoPoint p = flashing(125, 125, kT0 - minutes(10));
    runSteps(p, {{0, 1}, {1, 0}, {100000, 0}, {125001, 1}});
}

TEST(IoPointFlash, OnlyLitWritablePointsWithBothTimesFlash) {
    IoPoint off = flashing(125, 125, kT0);
    off.setLogical(0);
    EXPECT_EQ(off.outputLevel(kT0 + hours(1)), off.raw);

    IoPoint oneTime = flashing(125, 0, kT0);
    EXPECT_EQ(oneTime.outputLevel(kT0 + hours(1)), oneTime.raw);

    IoPoint input(IoInputs);
    // The raw level 1 differs from normal state 0, so the input counts as lit and has both times;
    // being an input is all that keeps it from flashing.
    input.configure(0, 125, 125);  // logical 1
    input.nextToggle = kT0;
    EXPECT_EQ(input.outputLevel(kT0 + hours(1)), input.raw);
    EXPECT_EQ(input.phase, 0);
}

TEST(IoPointFlash, FillReportWritesThePhase) {
    IoTable t = built({1, 1});
    t.configurePoint(IoOutputs, 0, 1, 125, 125);
    t.setValue(IoOutputs, 0, 1);
    // The flash is timed from the toggle time the table itself stored, so the fills below do not
    // depend on when the test runs.
    const ptime start = t.point(IoOutputs, 0).nextToggle;
    const uint8_t steady = 0x02;  // point 1 at rest: normal 1, raw 1
    const struct {
        int64_t atUs;
        uint8_t byte;
    } fills[] = {{0, steady}, {1000, 0x01 | steady}, {126000, steady}, {251000, 0x01 | steady}};
    for (const auto& f : fills) {
        uint8_t window[27] = {};
        t.fillReport(window, 0, sizeof window, kMaskAll, start + microseconds(f.atUs));
        EXPECT_EQ(window[0], f.byte) << "at " << f.atUs << " us";
    }
    // Once switched off, the point leaves its flash phase and sends its raw level, however much
    // time has passed.
    t.setValue(IoOutputs, 0, 0);
    uint8_t window[27] = {};
    t.fillReport(window, 0, sizeof window, kMaskAll, start + hours(1));
    EXPECT_EQ(window[0], 0x01 | steady);  // raw again: logical 0 under normal 1
}

}  // namespace
}  // namespace korvel
