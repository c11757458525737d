// The shared tables of result codes and IO types, checked entry by entry.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "device/io_type.h"
#include "link/result_code.h"

namespace korvel {
namespace {

// EXPECT_EQ compares two plain char pointers by address, so these rows check the text itself only
// while errorText returns a string class.
struct CodeText {
    int32_t code;
    const char* text;
};

TEST(ErrorText, EveryCodeHasItsText) {
    // INT32_MIN is in the table because its negation overflows int32_t: a lookup that turns
    // negative codes into positive indexes must reject it first.
    const CodeText cases[] = {
        {NoError, "No Error"},
        {DeviceBusy, "Device is busy"},
        {MessageSizeInvalid, "Message size invalid"},
        {MessagePreambleMissing, "Message missing preamble"},
        {ParameterCountInvalid, "Message parameter count not as expected"},
        {ParameterTypeInvalid, "Message parameter type not as expected"},
        {MessageCrcInvalid, "Message CRC invalid"},
        {PointOutOfRange, "IO point number outside range"},
        {CommandInvalid, "Specified command invalid"},
        {I2cTimeout, "Timeout on i2c bus"},
        {ExpanderMismatch, "Detected IO expanders does not match expected"},
        {ParameterValueInvalid, "invalid parameter value"},
        {UsbProtocolError, "USB protocol error"},
        {FlashError, "Flash memory read/write error"},
        {WatchdogReset, "Watchdog reset occured"},
        {ThreadStopped, "API thread has stopped running"},
        {OpenFailed, "Unable to open device"},
        {NotOpen, "The device is not open for communication"},
        {CommTimeout, "Communication timeout"},
        {ConfigFileFailed, "Read/Write config file failed"},
        // No text of its own, and neither have the gaps and positive values.
        {ThreadAborted, "Unknown Error"},
        {-15, "Unknown Error"},
        {-99, "Unknown Error"},
        {-106, "Unknown Error"},
        {1, "Unknown Error"},
        {INT32_MIN, "Unknown Error"},
    };
    for (const CodeText& c : cases) {
        EXPECT_EQ(errorText(c.code), c.text) << "code " << c.code;
    }
}

// The attributes column packs the four flags around the type number. The low byte is the type,
// 0x200 goes with word, 0x400 with writable, 0x800 with reports being false, and 0x1000 with
// oneShot. So 0x1407 is type 7, writable and one-shot, and 0xA09 is type 9, a word that does not
// report changes.
struct TypeRow {
    int32_t type;
    const char* name;
    uint32_t attributes;
    bool writable;
    bool word;
    bool reports;
    bool oneShot;
};

const TypeRow kTypes[] = {
    {0, "inputs", 0x000, false, false, true, false},
    {1, "outputs", 0x401, true, false, true, false},
    {2, "buttons", 0x002, false, false, true, false},
    {3, "psalarms", 0x003, false, false, true, false},
    {4, "raidleds", 0x404, true, false, true, false},
    {5, "watchdog", 0x605, true, true, true, false},
    {6, "poe_enable", 0x406, true, false, true, false},
    {7, "poe_reset", 0x1407, true, false, true, true},
    {8, "poe_status", 0x208, false, true, true, false},
    {9, "poe_voltage", 0xA09, false, true, false, false},
    {10, "poe_current", 0xA0A, false, true, false, false},
    {11, "poe_temperature", 0xA0B, false, true, false, false},
    {12, "poe_maxpower", 0x60C, true, true, true, false},
};

TEST(IoTypes, NamesAttributesAndPredicates) {
    // Raising kIoTypeCount without adding a row stops the build. Only the number of rows is
    // checked here, so a row repeated by mistake would still compile.
    static_assert(sizeof(kTypes) / sizeof(kTypes[0]) == kIoTypeCount, "one row per type");
    for (const TypeRow& t : kTypes) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(ioTypeName(t.type), t.name);
        EXPECT_EQ(pointAttributes(t.type), t.attributes);
        EXPECT_EQ(isWritableType(t.type), t.writable);
        EXPECT_EQ(isWordType(t.type), t.word);
        EXPECT_EQ(reportsChanges(t.type), t.reports);
        EXPECT_EQ(isOneShotType(t.type), t.oneShot);
        // A plain output is 0x401 and a relay 0x441, so the 0x40 bit must not turn up in an
        // ordinary type.
        EXPECT_FALSE(isRelayAttribute(t.attributes));
    }
}

TEST(IoTypes, UnknownTypeNumbersHaveNoName) {
    // 13 is the first number past the table. 65 is the relay's point code, which has attributes
    // but still no name.
    for (int32_t type : {13, 14, 65, -1, INT32_MIN}) {
        EXPECT_EQ(ioTypeName(type), "Unknown IO Type") << type;
    }
}

// 65 is 0x41 and gives 0x441, the writable bit over the code itself. Its neighbours 64 and 66 must
// give 0, so a range check or a test of the 0x40 bit alone is not enough.
TEST(IoTypes, PointCodesOutsideTheTypesCarryNothingButTheRelay) {
    struct {
        int32_t code;
        uint32_t attributes;
    } const cases[] = {
        {0, 0},  {13, 0}, {14, 0},  {64, 0},     {65, 0x441},
        {66, 0}, {-1, 0}, {255, 0}, {7, 0x1407}, {RelayCode, 0x441},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pointAttributes(c.code), c.attributes) << "code " << c.code;
    }
    EXPECT_TRUE(isRelayAttribute(0x441));
    EXPECT_FALSE(isRelayAttribute(0x401));
    // This value holds every relay bit plus a higher one and is still refused, so masking with
    // 0x441 before comparing would break it.
    EXPECT_FALSE(isRelayAttribute(0x10441));
}

// The answers equal the row of type 0. A true from reportsChanges therefore does not prove that
// the type exists.
TEST(IoTypes, PredicatesOfUnknownTypesAreThoseOfAnInput) {
    for (int32_t type : {13, 64, 66, -1}) {
        EXPECT_FALSE(isWritableType(type)) << type;
        EXPECT_FALSE(isWordType(type)) << type;
        EXPECT_TRUE(reportsChanges(type)) << type;
        EXPECT_FALSE(isOneShotType(type)) << type;
    }
}

}  // namespace
}  // namespace korvel
