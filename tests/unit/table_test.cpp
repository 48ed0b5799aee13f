/*
 * Tests the driver's range checks and its table of open meters, with scripted ports standing in
 * for real serial lines. The range tests call the check functions directly and look at both the
 * result and the shared status. The table tests open meters with tavrin_init, mostly through
 * open_pair, then judge the table by the IDs and error codes that come back and by which scripted
 * ports are open. IDs follow from which slots are free, so each of these tests relies on starting
 * with an empty table, and the order of opens and closes within a test matters.
 */
#include <cmath>
#include <limits>

#include "line_fixture.h"
#include "table/table.h"

namespace {

using tavrin::status;

struct IntCheck {
    int value, min, max;
    bool passes;
};

TEST(RangeChecks, IntegerBoundsBelongToTheRange) {
    const IntCheck cases[] = {
        {1, 1, 15, true},
        {15, 1, 15, true},
        {0, 1, 15, false},
        {16, 1, 15, false},
        {-1, 0, 15, false},
        {std::numeric_limits<int>::min(), 1, 15, false},
        {std::numeric_limits<int>::max(), 1, 15, false},
    };
    for (const IntCheck& c : cases) {
        // Cleared for each case, so that a code left by the one before cannot pass for this one's:
        // 16 in 1..15 must put -4 here, while 15 must leave the 0.
        status() = 0;
        const int result = tavrin::tavrin_check_int(c.value, c.min, c.max, -4);
        EXPECT_EQ(result, c.passes ? 0 : -1) << c.value;
        EXPECT_EQ(status(), c.passes ? 0 : -4) << "a passing check leaves the status alone";
    }
}

TEST(RangeChecks, RealFailsOutsideAndForNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Both bounds belong to the range, and -0.0 compares equal to 0.0, so it passes. Comparisons
    // of NaN with < or > are false, so a check that only asked "below or above?" would let it
    // through; its row guards against that.
    const struct {
        double value;
        bool passes;
    } cases[] = {{0.0, true},  {72000.0, true}, {-0.5, false}, {72000.5, false},
                 {nan, false}, {inf, false},    {-inf, false}, {-0.0, true}};
    for (const auto& c : cases) {
        status() = 0;
        EXPECT_EQ(tavrin::tavrin_check_real(c.value, 0.0, 72000.0, -3), c.passes ? 0 : -1)
            << c.value;
        EXPECT_EQ(status(), c.passes ? 0 : -3);
    }
}

class TableTest : public LineTest {
  protected:
    // Opens a new address pair on the given port; the pair is derived from n.
    static int open_pair(int n, int port = kPort) {
        // Not an ID the table hands out, so a call that returns 0 without writing the ID still
        // fails the caller's comparison.
        int id = -99;
        // n splits into two addresses from 0 to 15: 7 gives 0 and 7, 20 gives 1 and 4. Different n
        // up to 255 therefore never share a pair.
        EXPECT_EQ(tavrin_init(port, 9600, 1.0, 1, n / 16, n % 16, 0, &id), 0) << n;
        return id;
    }
};

TEST_F(TableTest, FifteenPairsGetIdsInOrderAndASixteenthGets220) {
    for (int n = 1; n <= 15; ++n)
        EXPECT_EQ(open_pair(n), n);
    const int opens_before = scripted::count(kPort, scripted::Event::Kind::kOpen);
    int id = -99;
    // Pair 15, 15 is none of those opened above, so it needs a slot of its own.
    EXPECT_EQ(tavrin_init(2, 9600, 1.0, 1, 15, 15, 0, &id), TAVRIN_ERR_NO_SLOT);
    EXPECT_EQ(id, -99);
    EXPECT_EQ(scripted::count(2, scripted::Event::Kind::kOpen), 0) << "no port opens";
    EXPECT_EQ(scripted::count(kPort, scripted::Event::Kind::kOpen), opens_before);
}

TEST_F(TableTest, AnOpenPairIsReusedEvenWhenALowerSlotIsFree) {
    EXPECT_EQ(open_pair(1), 1);
    EXPECT_EQ(open_pair(2), 2);
    EXPECT_EQ(tavrin_close(1), 0);
    // Slot 1 is free by now, so a search that took a free slot before looking for the pair would
    // give 1 here.
    EXPECT_EQ(open_pair(2), 2);
    EXPECT_EQ(open_pair(3), 1) << "a new pair takes the lowest free slot";
}

TEST_F(TableTest, TheSamePairOnAnotherPortIsAnotherMeter) {
    EXPECT_EQ(open_pair(5, 3), 1);
    EXPECT_EQ(open_pair(5, 4), 2) << "the pair on port 4 gets a slot of its own";
    EXPECT_EQ(tavrin::tavrin_instrument_port(1), 3) << "the first meter keeps its port";
    EXPECT_EQ(tavrin::tavrin_instrument_port(2), 4);
    EXPECT_EQ(open_pair(5, 3), 1) << "the pair on port 3 is still the first slot";
    EXPECT_EQ(open_pair(5, 4), 2);
    EXPECT_EQ(tavrin_close(2), 0);
    EXPECT_FALSE(scripted::is_open(4));
    EXPECT_TRUE(scripted::is_open(3)) << "closing one meter leaves the other's port open";
}

TEST_F(TableTest, AClosedSlotIsTheNextNewPairs) {
    for (int n = 1; n <= 4; ++n)
        open_pair(n);
    EXPECT_EQ(tavrin_close(3), 0);
    EXPECT_EQ(open_pair(9), 3);
}

TEST_F(TableTest, AFailedOpenOnAFreeSlotLeavesItFree) {
    scripted::fail_next_open(kPort, TAVRIN_SERIAL_BUSY);
    int id = -99;
    EXPECT_EQ(tavrin_init(kPort, 9600, 1.0, 1, 1, 2, 0, &id), TAVRIN_SERIAL_BUSY);
    EXPECT_EQ(id, -99);
    EXPECT_EQ(tavrin_close(1), TAVRIN_ERR_NOT_OPEN);
    EXPECT_FALSE(scripted::is_open(kPort));
}

TEST_F(TableTest, AFailedReopenFreesTheSlotItReused) {
    EXPECT_EQ(open_pair(7, 1), 1);
    scripted::fail_next_open(1, TAVRIN_SERIAL_NO_DEVICE);
    int id = -99;
    // Addresses 0 and 7 are what open_pair(7) used, so this call meets the occupied slot 1, not a
    // free one.
    EXPECT_EQ(tavrin_init(1, 9600, 1.0, 1, 0, 7, 0, &id), TAVRIN_SERIAL_NO_DEVICE);
    EXPECT_EQ(tavrin_close(1), TAVRIN_ERR_NOT_OPEN) << "the ID handed out earlier is free now";
}

TEST_F(TableTest, AFailedOpenOfThePairOnAnotherPortLeavesTheFirstMeterOpen) {
    EXPECT_EQ(open_pair(7, 1), 1);
    scripted::fail_next_open(2, TAVRIN_SERIAL_NO_DEVICE);
    int id = -99;
    // Same addresses but another port, so the failure concerns a new meter and must not touch slot
    // 1.
    EXPECT_EQ(tavrin_init(2, 9600, 1.0, 1, 0, 7, 0, &id), TAVRIN_SERIAL_NO_DEVICE);
    EXPECT_EQ(id, -99);
    EXPECT_EQ(tavrin::tavrin_instrument_port(1), 1);
    EXPECT_TRUE(scripted::is_open(1));
    EXPECT_EQ(tavrin_close(1), 0) << "the first meter's ID is still its own";
}

TEST_F(TableTest, CloseChecksTheIdAndTheSlot) {
    for (int id = 1; id <= 15; ++id)
        EXPECT_EQ(tavrin_close(id), TAVRIN_ERR_NOT_OPEN) << id;
    EXPECT_EQ(tavrin_close(0), TAVRIN_ERR_ARG1);
    EXPECT_EQ(tavrin_close(16), TAVRIN_ERR_ARG1);
    EXPECT_EQ(tavrin_close(-1), TAVRIN_ERR_ARG1);
    const int id = open_pair(1);
    EXPECT_EQ(tavrin_close(id), 0);
    EXPECT_FALSE(scripted::is_open(kPort));
    EXPECT_EQ(tavrin_close(id), TAVRIN_ERR_NOT_OPEN);
}

TEST_F(TableTest, TheFirstOpenSetsTheTableUpEvenWhenItFails) {
    int id = -99;
    // Baud rate 0 is refused as the second argument, yet the table must already be set up.
    EXPECT_EQ(tavrin_init(1, 0, 1.0, 1, 1, 2, 0, &id), TAVRIN_ERR_ARG2);
    EXPECT_EQ(tavrin::table().set_up, 1);
}

TEST_F(TableTest, ClosingOneOfTwoOnAPortClosesItForTheOther) {
    const int a = open_pair(1);
    const int b = open_pair(2);
    EXPECT_EQ(tavrin_close(a), 0);
    EXPECT_EQ(tavrin_meas_start(b), TAVRIN_ERR_WRITE) << "its port is closed";
    // The new pair lands in the slot that a freed and reopens the shared port, which makes b
    // usable again without an open of its own.
    EXPECT_EQ(open_pair(3), a) << "a new open opens the port again";
    meter_accepts();
    EXPECT_EQ(tavrin_meas_start(b), 0);
}

}  // namespace
