/*
 * Checks how tavrin_init judges its arguments, opens a port and hands out instrument ids. Each
 * test fills an OpenArgs with only the fields it cares about and passes it through init, then
 * looks at the scripted port for opens, baud rate and written frames. The id variable starts at
 * -99 where a failed open must leave it alone. Later tests cover what instruments on one port
 * share, the link's block check setting, and what they keep apart, their addresses.
 */
#include <limits>

#include "line_fixture.h"
#include "table/driver.h"

namespace {

using Kind = scripted::Event::Kind;

// The defaults form a valid open without a reset, so a row that changes one field tests that field
// alone. The fields stand in the order of the parameters of tavrin_init, which is also the order
// of the error codes.
struct OpenArgs {
    int port = 1, baud = 9600;
    double timeout = 1.0;
    int block_check = 1, group = 1, device = 2, reset = 0;
};

class OpenTest : public LineTest {
  protected:
    // The id pointer stays outside OpenArgs so that a test can pass null for it.
    static int init(const OpenArgs& a, int* id) {
        return tavrin_init(a.port, a.baud, a.timeout, a.block_check, a.group, a.device, a.reset,
                           id);
    }
    // Adds up the open events of ports 1 to 8, so an open on an unexpected port is counted too.
    static int opens() {
        int n = 0;
        for (int port = 1; port <= 8; ++port)
            n += scripted::count(port, Kind::kOpen);
        return n;
    }
};

// The result is minus the position of the first bad argument. Port 0 with baud 0 gives -1, and
// device 16 with reset 2 gives -6, so a change in the order of the checks shows up here. A refused
// call neither opens a port nor writes the id.
TEST_F(OpenTest, ArgumentsAreCheckedInOrder) {
    // Every ordered comparison with NaN is false, so a check of the form "below 0 or above 72000"
    // would let it through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        OpenArgs args;
        int result;
    } cases[] = {
        {"port 0 and baud 0: the first decides", {.port = 0, .baud = 0}, -1},
        {"port 9", {.port = 9}, -1},
        {"baud 1199", {.baud = 1199}, -2},
        {"baud 19201", {.baud = 19201}, -2},
        {"time-out -0.5", {.timeout = -0.5}, -3},
        {"time-out 72000.5", {.timeout = 72000.5}, -3},
        {"time-out NaN", {.timeout = nan}, -3},
        {"block check 2", {.block_check = 2}, -4},
        {"block check -1", {.block_check = -1}, -4},
        {"group 16", {.group = 16}, -5},
        {"device -1", {.device = -1}, -6},
        {"reset 2", {.reset = 2}, -7},
        {"device 16 and reset 2", {.device = 16, .reset = 2}, -6},
    };
    for (const auto& c : cases) {
        SetUp();
        int id = -99;
        EXPECT_EQ(init(c.args, &id), c.result) << c.name;
        EXPECT_EQ(id, -99) << c.name;
        EXPECT_EQ(opens(), 0) << c.name;
    }
}

// The counterpart of the refused rows: 1200 and 19200 pass where 1199 and 19201 fail. The first
// open after SetUp gets id 1.
TEST_F(OpenTest, BoundsAreAccepted) {
    const OpenArgs cases[] = {
        {.port = 1},
        {.port = 8},
        {.baud = 1200},
        {.baud = 19200},
        {.timeout = 0.0},
        {.timeout = 72000.0},
        {.block_check = 0},
        {.group = 0, .device = 0},
        {.group = 15, .device = 15},
    };
    for (const OpenArgs& a : cases) {
        SetUp();
        int id = -99;
        EXPECT_EQ(init(a, &id), 0);
        EXPECT_EQ(id, 1);
    }
}

// Any rate from 1200 to 19200 is allowed, and 7777 must arrive without being rounded to a common
// one.
TEST_F(OpenTest, ANonStandardRateGoesToThePortUnchanged) {
    int id = 0;
    EXPECT_EQ(init({.port = 3, .baud = 7777}, &id), 0);
    EXPECT_EQ(scripted::baud(3), 7777);
}

// With group 16 and a null pointer the group is reported, because the pointer is the last argument
// checked. The check still has to come before the port is opened.
TEST_F(OpenTest, ANullIdPointerIsRefusedAfterTheOtherChecksAndBeforeThePort) {
    EXPECT_EQ(init({}, nullptr), TAVRIN_ERR_ARG8);
    EXPECT_EQ(init({.group = 16}, nullptr), TAVRIN_ERR_ARG5);
    EXPECT_EQ(opens(), 0);
}

TEST_F(OpenTest, WithoutResetNothingGoesToTheLine) {
    int id = 0;
    EXPECT_EQ(init({}, &id), 0);
    EXPECT_EQ(written(), "");
}

// The reset is sent during the open itself, so its frame shows whether the new block check setting
// was already in force. The acceptance must be queued beforehand for the same reason.
TEST_F(OpenTest, ResetSendsRstWithTheNewBlockCheckSetting) {
    for (const int block_check : {0, 1}) {
        SetUp();
        meter_accepts();
        int id = 0;
        EXPECT_EQ(init({.block_check = block_check, .reset = 1}, &id), 0);
        EXPECT_EQ(written(), wire::text_frame({1, 2}, "*RST\n", block_check == 1));
    }
}

// A reset that gets no answer fails the call and leaves the id unwritten, yet the port stays open
// and the settings stay in place. The next open of the same instrument then succeeds with id 1.
TEST_F(OpenTest, AFailedResetKeepsTheSlotForALaterOpen) {
    script(meter().silence());  // no meter on the line
    int id = -99;
    EXPECT_EQ(init({.reset = 1}, &id), TAVRIN_ERR_READ);
    EXPECT_EQ(id, -99);
    EXPECT_TRUE(scripted::is_open(kPort));
    EXPECT_EQ(tavrin::link().block_check, 1) << "the link settings are set before the reset";
    meter_accepts();
    EXPECT_EQ(init({.reset = 1}, &id), 0);
    EXPECT_EQ(id, 1);
}

// Both calls use group 1 and device 2, so the second finds the existing entry and does not take a
// new id.
TEST_F(OpenTest, TheSamePairTwiceGivesTheSameId) {
    int a = 0;
    int b = 0;
    EXPECT_EQ(init({}, &a), 0);
    EXPECT_EQ(init({.baud = 19200}, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(scripted::baud(kPort), 19200) << "the port is opened again with the new rate";
}

// The caller sees the code of the serial layer itself, not a general open error.
TEST_F(OpenTest, ThePortsFailureCodeIsPassedOn) {
    for (const int code : {TAVRIN_SERIAL_NO_DEVICE, TAVRIN_SERIAL_BUSY, TAVRIN_SERIAL_PERMISSION}) {
        SetUp();
        scripted::fail_next_open(kPort, code);
        int id = -99;
        EXPECT_EQ(init({}, &id), code);
        EXPECT_EQ(id, -99);
    }
}

// The setting belongs to the link and not to the instrument. Instrument a was opened with a block
// check, but after b is opened without one, the frame to a goes out without it as well.
TEST_F(OpenTest, TheLastOpensBlockCheckGovernsEveryInstrument) {
    int a = 0;
    int b = 0;
    EXPECT_EQ(init({.block_check = 1, .device = 1}, &a), 0);
    EXPECT_EQ(init({.block_check = 0, .device = 2}, &b), 0);
    meter_accepts();
    EXPECT_EQ(tavrin_meas_start(a), 0);
    EXPECT_EQ(written(), wire::text_frame({1, 1}, "INIT\n", false));
}

// The two frames differ in their device address, so the frame sent for each id shows that the ids
// are not mixed up.
TEST_F(OpenTest, TwoMetersOnOnePortGetTheirOwnFrames) {
    int a = 0;
    int b = 0;
    EXPECT_EQ(init({.group = 0, .device = 1}, &a), 0);
    EXPECT_EQ(init({.group = 0, .device = 2}, &b), 0);
    EXPECT_NE(a, b);
    meter_accepts();
    meter_accepts();
    EXPECT_EQ(tavrin_meas_start(a), 0);
    EXPECT_EQ(tavrin_meas_start(b), 0);
    EXPECT_EQ(written(),
              wire::text_frame({0, 1}, "INIT\n", true) + wire::text_frame({0, 2}, "INIT\n", true));
}

}  // namespace
