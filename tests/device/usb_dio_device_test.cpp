// Opening, initialising and closing a board device, over the simulated bus with the board
// firmware model on the other side.
#include "device/usb_dio_device.h"

#include <gtest/gtest.h>

#include "device_sim.h"
#include "link/board_ids.h"
#include "link/result_code.h"
#include "link/usb_dio_hid_device.h"

namespace korvel::test {
namespace {

using boardsim::BoardModel;

// Adds nothing to the simulated-bus fixture; it only gives the tests without parameters a suite
// name of their own.
class DeviceOpenTest : public SimBoardTest {};

// Every query must work before any open. getValue hands back its error code through the same
// return value as a reading, and outputsSettled is true because no output change is pending.
TEST_F(DeviceOpenTest, NewDeviceIsClosedAndEmpty) {
    UsbDioDevice device;
    EXPECT_EQ(device.getStatus(), NotOpen);
    EXPECT_EQ(device.getIniIndex(), -1);
    EXPECT_EQ(device.getInputCount(), 0u);
    EXPECT_EQ(device.getValue(0, 0), PointOutOfRange);
    EXPECT_FALSE(device.isRunning());
    EXPECT_TRUE(device.outputsSettled());
}

// A board is attached, so this failure comes from the serial not matching and not from an empty
// bus. The status moves from NotOpen to the code of the failed attempt.
TEST_F(DeviceOpenTest, SerialOfNoAttachedBoardLeavesTheWrapperCode) {
    plug("1-1", BoardModel::extended());
    UsbDioDevice device;
    EXPECT_EQ(device.openDevice("NOSUCH"), OpenFailed);
    EXPECT_EQ(device.getStatus(), OpenFailed);
}

TEST_F(DeviceOpenTest, OpenReadsIdentityAndLayout) {
    auto board = BoardModel::extended();
    board->setInfoValue(0x12345678).setSerial("X42");
    plug("1-1", board);
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("X42"), NoError);

    // Opening reads the board but does not start the API thread. A good open therefore returns
    // NoError while the status reads ThreadStopped, and callers must not take that status for a
    // failed open.
    EXPECT_EQ(device.getStatus(), ThreadStopped);
    EXPECT_FALSE(device.isRunning());
    EXPECT_EQ(device.getUsbSerial(), "X42");
    EXPECT_EQ(device.getBoardSerial(), "X42");
    EXPECT_EQ(device.getBoardType(), "DIOX");
    EXPECT_EQ(device.getFirmware(), "2.31");
    EXPECT_EQ(device.getBlockText(), "rev C");
    EXPECT_EQ(device.getName(), "Extended IO");
    EXPECT_EQ(device.getInfoValue(), 0x12345678u);
    EXPECT_EQ(device.getBoardFlags(), 1u);
    EXPECT_EQ(device.getIniIndex(), -1);

    EXPECT_EQ(device.getInputCount(), 8u);
    EXPECT_EQ(device.getOutputCount(), 4u);
    // The combined count is the inputs plus the outputs, 8 + 4. Relays are counted among the
    // outputs, and isRelay takes an output index.
    EXPECT_EQ(device.getInputOutputCount(), 12u);
    EXPECT_TRUE(device.isRelay(0));
    EXPECT_FALSE(device.isRelay(1));
    EXPECT_EQ(device.getCount(IoButtons), 4u);
    EXPECT_EQ(device.getCount(IoPsAlarms), 2u);
    EXPECT_EQ(device.getCount(IoRaidLeds), 4u);
    EXPECT_EQ(device.getCount(IoWatchdog), 1u);
}

// Flags of 0 mark the basic board, which is described by command 2 instead of the extended layout.
// Both ways must end in the same point lists, with the relay still first.
TEST_F(DeviceOpenTest, BasicBoardOpensThroughTheLayoutFallback) {
    plug("1-1", BoardModel::basic());
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("B0000001"), NoError);
    EXPECT_EQ(device.getBoardFlags(), 0u);
    EXPECT_EQ(device.getInputCount(), 8u);
    EXPECT_EQ(device.getOutputCount(), 4u);
    EXPECT_TRUE(device.isRelay(0));
}

TEST_F(DeviceOpenTest, FirstExchangeKeepsTheBoardOutputsAndTakesThemSilently) {
    auto board = plug("1-1", BoardModel::extended());
    board->setPoint(1, 2, 0);  // output 2 driven (raw 0: logical 1)
    board->setInput(5, false);
    UsbDioDevice device;
    EventLog log;
    // The log is attached before the open, so an event raised during the first exchange would be
    // caught.
    log.attach(device);
    ASSERT_EQ(device.openDevice("X0000001"), NoError);

    EXPECT_EQ(device.getOutput(2), 1);
    EXPECT_EQ(device.getOutput(1), 0);
    EXPECT_EQ(device.getInput(5), 1);
    const auto exchanges = board->stateExchanges();
    // The assertion guards back(), which is undefined on an empty list. The last exchange has to
    // be a read: a write could put the device's own starting levels over output 2, which the board
    // is already driving.
    ASSERT_FALSE(exchanges.empty());
    EXPECT_FALSE(exchanges.back().write);
    EXPECT_EQ(board->point(1, 2), 0);
    EXPECT_TRUE(log.events().empty());
}

struct NameCase {
    const char* iniName;
    const char* blockName;
    const char* product;
    const char* expected;
};

class DeviceNameTest : public SimBoardTest, public ::testing::WithParamInterface<NameCase> {};

// The ini section is found by its serial, so the index is 2 in every case, whichever source the
// name came from. The file is written before the open because the open is what looks the section
// up.
TEST_P(DeviceNameTest, IniNameThenBlockNameThenProductThenDefault) {
    const NameCase& c = GetParam();
    auto board = BoardModel::extended();
    board->setName(c.blockName).setProductString(c.product);
    plug("1-1", board);
    writeIni(std::string("[device2]\nserial=X0000001\nname=") + c.iniName + "\n");
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("X0000001"), NoError);
    EXPECT_EQ(device.getName(), c.expected);
    EXPECT_EQ(device.getIniIndex(), 2);
}

// The first row offers three different names at once, so getting Hall shows that the ini section
// wins over both the block and the product string.
INSTANTIATE_TEST_SUITE_P(
    Rule, DeviceNameTest,
    ::testing::Values(NameCase{"Hall", "Extended IO", "USB DIO Extended", "Hall"},
                      NameCase{"", "Extended IO", "USB DIO Extended", "Extended IO"},
                      NameCase{"", "", "USB DIO Extended", "USB DIO Extended"},
                      NameCase{"", "", "", "Pelko Input Output Module"}));

// The limit is kept as text because it is pasted straight into the ini line.
struct LimitCase {
    const char* limit;
    uint32_t outputs;
};

class DeviceLimitTest : public SimBoardTest, public ::testing::WithParamInterface<LimitCase> {};

// The layout has eight outputs, the relay included, and two inputs. A limit of 2 keeps two
// outputs, 20 leaves all eight, and 0 is a real limit that leaves none. The -1 for inputs sets no
// limit, so both stay.
TEST_P(DeviceLimitTest, IniLimitCutsAListButNeverLengthensIt) {
    auto board = plug("1-1", BoardModel::extended());
    board->setLayout({0x41, 1, 1, 1, 1, 1, 1, 1, 0, 0});  // a relay and seven outputs
    writeIni(std::string("[device0]\nserial=X0000001\noutputs=") + GetParam().limit +
             "\ninputs=-1\n");
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("X0000001"), NoError);
    EXPECT_EQ(device.getOutputCount(), GetParam().outputs);
    EXPECT_EQ(device.getInputCount(), 2u);
    if (GetParam().outputs > 0) {
        EXPECT_TRUE(device.isRelay(0));  // the first points are the ones kept
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, DeviceLimitTest,
                         ::testing::Values(LimitCase{"0", 0}, LimitCase{"2", 2},
                                           LimitCase{"20", 8}));

// The what field also becomes the test's name, so it may hold only letters, digits and underscores
// and must differ between rows.
struct FailureCase {
    const char* what;
    std::function<void(BoardModel&)> damage;
    int32_t code;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

class DeviceOpenFailureTest : public SimBoardTest,
                              public ::testing::WithParamInterface<FailureCase> {};

// The damage is done after plugging in and before the open. Some faults strike when part of the
// board has already been read, yet no point counts may remain and the bus handle must be given
// back.
TEST_P(DeviceOpenFailureTest, FailureIsReturnedLeftAsStatusAndTheBoardReleased) {
    auto board = plug("1-1", BoardModel::extended());
    GetParam().damage(*board);
    UsbDioDevice device;
    EXPECT_EQ(device.openDevice("X0000001"), GetParam().code);
    EXPECT_EQ(device.getStatus(), GetParam().code);
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1"));
    EXPECT_EQ(device.getInputCount(), 0u);
    // Starting the thread after a failed open repeats the open's own code, so the first cause is
    // not hidden by a later one.
    EXPECT_EQ(device.startApiThread(), GetParam().code);
    // The owner still knows which board failed, and matches it at the next discovery.
    EXPECT_EQ(device.getUsbSerial(), "X0000001");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, DeviceOpenFailureTest,
    ::testing::Values(
        FailureCase{"BlockCrc", [](BoardModel& b) { b.setBlockCrcBroken(true); }, FlashError},
        FailureCase{"BlockPreamble", [](BoardModel& b) { b.setBlockPreamble(0x55); }, FlashError},
        FailureCase{"SilentInfo",
                    [](BoardModel& b) {
                        boardsim::ReplyFault f;
                        // Only command 1 goes unanswered; the board still replies to the others,
                        // so the timeout is tied to that one request.
                        f.command = 1;
                        f.silent = true;
                        b.addFault(f);
                    },
                    CommTimeout},
        FailureCase{"NoLayoutAtAll",
                    [](BoardModel& b) {
                        b.setFlags(0);  // a basic board: command 2 describes it
                        b.setLayoutCommand(boardsim::LayoutCommand::Error);
                        // Both descriptions have to fail here. The layout command is refused
                        // first, then command 2 answers with status -9, and it is this second
                        // result, I2cTimeout, that the open returns.
                        boardsim::ReplyFault f;
                        f.command = 2;
                        f.status = -9;
                        b.addFault(f);
                    },
                    I2cTimeout},
        // An extended board is never described by the basic bitmap.
        FailureCase{"ExtendedLayoutRefused",
                    [](BoardModel& b) { b.setLayoutCommand(boardsim::LayoutCommand::Error); },
                    CommandInvalid}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return p.param.what; });

// The other handle stays open to the end of the test. The board is found but cannot be taken,
// which gives DeviceBusy where an unknown serial gives OpenFailed. Nothing was read from it, so
// the board type is empty while the requested serial is kept.
TEST_F(DeviceOpenTest, BoardHeldElsewhereIsBusy) {
    plug("1-1", BoardModel::extended());
    UsbDioHidDevice other;
    const std::vector<uint32_t> ids(kBoardIds.begin(), kBoardIds.end());
    ASSERT_EQ(other.open(ids, "X0000001"), NoError);
    UsbDioDevice device;
    EXPECT_EQ(device.openDevice("X0000001"), DeviceBusy);
    EXPECT_EQ(device.getStatus(), DeviceBusy);
    EXPECT_TRUE(device.getBoardType().empty());
    EXPECT_EQ(device.getUsbSerial(), "X0000001");
}

// Enumeration keys sections by USB serial; the configuration block's serial may differ.
TEST_F(DeviceOpenTest, SectionIsFoundByTheUsbSerial) {
    auto board = BoardModel::extended();
    board->setUsbSerial("USB7").setBoardSerial("BLOCK7");
    plug("1-1", board);
    // The section with the block's serial comes first, so a lookup by the wrong serial would
    // return index 2 and the name Wrong.
    writeIni("[device2]\nserial=BLOCK7\nname=Wrong\n[device4]\nserial=USB7\nname=Right\n");
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("USB7"), NoError);
    EXPECT_EQ(device.getBoardSerial(), "BLOCK7");
    EXPECT_EQ(device.getIniIndex(), 4);
    EXPECT_EQ(device.getName(), "Right");
}

// Unlike a failed open, a close clears the USB serial too, so an owner that wants the board back
// must keep the serial itself. The same object can be opened again and looks up its ini section
// afresh.
TEST_F(DeviceOpenTest, CloseForgetsTheBoardAndReopenFindsItAgain) {
    plug("1-1", BoardModel::extended());
    writeIni("[device3]\nserial=X0000001\n");
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("X0000001"), NoError);
    device.closeDevice();
    EXPECT_EQ(device.getStatus(), NotOpen);
    EXPECT_EQ(device.getIniIndex(), -1);
    EXPECT_TRUE(device.getName().empty());
    EXPECT_TRUE(device.getUsbSerial().empty());
    EXPECT_TRUE(device.getFirmware().empty());
    EXPECT_EQ(device.getOutputCount(), 0u);
    EXPECT_FALSE(simbus::SimBus::instance().isHeld("1-1"));

    ASSERT_EQ(device.openDevice("X0000001"), NoError);
    EXPECT_EQ(device.getIniIndex(), 3);
    EXPECT_EQ(device.getOutputCount(), 4u);
}

// Nothing changes on the board between the two readings: input 1 goes from 0 to 1 only because its
// normal state was set to 0.
TEST_F(DeviceOpenTest, NormalStateOfAnInputFlipsItsLogicalValueOnly) {
    plug("1-1", BoardModel::extended());
    UsbDioDevice device;
    ASSERT_EQ(device.openDevice("X0000001"), NoError);
    EXPECT_EQ(device.setInputNormalState(99, 0), PointOutOfRange);
    ASSERT_EQ(device.getInput(1), 0);
    EXPECT_EQ(device.setInputNormalState(1, 0), NoError);
    EXPECT_EQ(device.getInput(1), 1);
    EXPECT_EQ(device.getInputNormalState(1), 0);
    // Input 1 exists, so the refusal is about writing to an input and has a different code from
    // the bad point number 99 above.
    EXPECT_EQ(device.setValue(IoInputs, 1, 1), ParameterValueInvalid);
}

}  // namespace
}  // namespace korvel::test
