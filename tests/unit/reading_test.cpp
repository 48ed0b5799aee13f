// The answer grammar of a measurement read on its own: answer texts in, value, unit and code out.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <string_view>

#include "api/reading.h"
#include "tavrin.h"

namespace {

namespace reading = tavrin::reading;

// Blanks and tabs are skipped, then one sign and the digits up to the first other character are
// read. A carriage return or line feed in front is not skipped. The number must fit 32 bits with
// sign: 2147483647 passes and 2147483648 is refused.
TEST(Reading, ConditionAnswers) {
    const struct {
        std::string_view text;
        int code;
        std::int32_t condition;
    } cases[] = {
        {"16", TAVRIN_OK, 16},
        {"+16", TAVRIN_OK, 16},
        {" \t512", TAVRIN_OK, 512},
        {"-1", TAVRIN_OK, -1},
        {"17abc", TAVRIN_OK, 17},  // the number at the start counts
        {"2147483647", TAVRIN_OK, 2147483647},
        {"", TAVRIN_ERR_BAD_ANSWER, 0},
        {"abc", TAVRIN_ERR_BAD_ANSWER, 0},
        {"+", TAVRIN_ERR_BAD_ANSWER, 0},
        {"++1", TAVRIN_ERR_BAD_ANSWER, 0},
        {"\r\n16", TAVRIN_ERR_BAD_ANSWER, 0},
        {"99999999999", TAVRIN_ERR_BAD_ANSWER, 0},
        {"2147483648", TAVRIN_ERR_BAD_ANSWER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // A refused answer must leave this marker in place.
        std::int32_t condition = -99;
        EXPECT_EQ(reading::scan_condition(c.text.data(), c.text.size(), &condition), c.code);
        EXPECT_EQ(condition, c.code == TAVRIN_OK ? c.condition : -99);
    }
}

// The text need not end where the length ends. Two bytes of "123" give 12, and three bytes of
// "1.5OHM" give 1.5 without a unit. Five bytes of "20MOHM" are "20MOH", which matches no range.
TEST(Reading, OnlyTheGivenBytesAreRead) {
    const char text[] = "123";
    std::int32_t condition = 0;
    ASSERT_EQ(reading::scan_condition(text, 2, &condition), TAVRIN_OK);
    EXPECT_EQ(condition, 12);
    reading::Reading r;
    ASSERT_EQ(reading::scan_fetch("1.5OHM", 3, &r), TAVRIN_OK);
    EXPECT_DOUBLE_EQ(r.value, 1.5);
    EXPECT_EQ(r.unit, "");  // the mark lies beyond the length
    EXPECT_EQ(reading::scan_range("20MOHM", 5, &condition), TAVRIN_ERR_RANGE);
}

// A good answer yields number and unit, with an empty unit when there is no mark. A number too
// large for a double yields 0.0 and OHM whatever its mark. A bad answer writes nothing. OHM is
// also part of MOHM and KOHM, so it can count only when neither of those is found. A foreign unit
// spoils the whole answer, even next to a good mark, as in "12.3 MOHM,XOHM".
TEST(Reading, FetchAnswers) {
    const struct {
        std::string_view text;
        int code;
        double value;
        std::string_view unit;
    } cases[] = {
        {"1.5MOHM", TAVRIN_OK, 1.5, "mOHM"},
        {"2.5KOHM", TAVRIN_OK, 2.5, "kOHM"},
        {"150OHM", TAVRIN_OK, 150.0, "OHM"},
        {"-0.25 MOHM", TAVRIN_OK, -0.25, "mOHM"},
        {"1.25E-3MOHM", TAVRIN_OK, 1.25e-3, "mOHM"},
        {"+.5", TAVRIN_OK, 0.5, ""},
        {"  7", TAVRIN_OK, 7.0, ""},
        {"0.01234", TAVRIN_OK, 0.01234, ""},
        {"9.9E37", TAVRIN_OK, 9.9e37, ""},
        {"0x10", TAVRIN_OK, 0.0, ""},  // the 0 before the x is the number
        {"1E-999", TAVRIN_OK, 0.0, ""},
        {"1 OHM KOHM", TAVRIN_OK, 1.0, "kOHM"},  // marks are searched in their order, anywhere
        {"1.5,MOHM", TAVRIN_OK, 1.5, "mOHM"},
        {"2 OHM;KOHM", TAVRIN_OK, 2.0, "kOHM"},
        // Beyond a double: above it the meter is overloaded; below it is no reading.
        {"1E999", TAVRIN_ERR_OVERRANGE, 0.0, "OHM"},
        {"1e999OHM", TAVRIN_ERR_OVERRANGE, 0.0, "OHM"},
        {"1.8e308OHM", TAVRIN_ERR_OVERRANGE, 0.0, "OHM"},
        {"1.8e308KOHM", TAVRIN_ERR_OVERRANGE, 0.0, "OHM"},
        {"-1e999", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"-1.8e308MOHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"1.7976931348623157e308OHM", TAVRIN_OK, 1.7976931348623157e308, "OHM"},
        // Units this meter never sends, and its marks in another letter case.
        {"12.3UOHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 GOHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 mohm", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 mOHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 kOHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 Ohm", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 kOhm", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 OHm", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 OHM ohm", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"12.3 MOHM,XOHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"OHM", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"nan", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"inf", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"-", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {"--1", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {".", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
        {".e1", TAVRIN_ERR_BAD_ANSWER, 0.0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        reading::Reading r{-12345.0, "xxxx"};
        EXPECT_EQ(reading::scan_fetch(c.text.data(), c.text.size(), &r), c.code);
        // The value and unit of a refused row are only placeholders; what counts is that the
        // markers survive.
        if (c.code == TAVRIN_ERR_BAD_ANSWER) {
            EXPECT_EQ(r.value, -12345.0);
            EXPECT_EQ(r.unit, "xxxx");
            continue;
        }
        EXPECT_DOUBLE_EQ(r.value, c.value);
        EXPECT_EQ(r.unit, c.unit);
    }
}

// A number too small for a double is a valid zero and keeps its mark, unlike one that is too
// large. The length 9 covers the whole text, with the mark.
TEST(Reading, ANumberBelowTheSmallestDoubleIsZero) {
    reading::Reading r;
    ASSERT_EQ(reading::scan_fetch("1e-999OHM", 9, &r), TAVRIN_OK);
    EXPECT_EQ(r.value, 0.0);
    EXPECT_EQ(r.unit, "OHM");
}

// Range numbers run from 1 for 20MOHM to 8 for 200KOHM. "?OHM" gives 3 because its rest, "OHM", is
// also the rest of "2OHM". The bare "OHM" fails, since without its first character only "HM" is
// left.
TEST(Reading, RangeAnswersAreComparedFromTheirSecondCharacter) {
    const struct {
        std::string_view text;
        int code;
        std::int32_t range;
    } cases[] = {
        {"20MOHM", TAVRIN_OK, 1},        {"200MOHM", TAVRIN_OK, 2},
        {"2OHM", TAVRIN_OK, 3},          {"20OHM", TAVRIN_OK, 4},
        {"200OHM", TAVRIN_OK, 5},        {"2KOHM", TAVRIN_OK, 6},
        {"20KOHM", TAVRIN_OK, 7},        {"200KOHM", TAVRIN_OK, 8},
        {"X0MOHM", TAVRIN_OK, 1},        {"?OHM", TAVRIN_OK, 3},
        {"20mOHM", TAVRIN_ERR_RANGE, 0}, {"20MOHM ", TAVRIN_ERR_RANGE, 0},
        {"2", TAVRIN_ERR_RANGE, 0},      {"", TAVRIN_ERR_RANGE, 0},
        {"OHM", TAVRIN_ERR_RANGE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // No range has the number -1, so it shows that a failed scan wrote nothing.
        std::int32_t range = -1;
        EXPECT_EQ(reading::scan_range(c.text.data(), c.text.size(), &range), c.code);
        EXPECT_EQ(range, c.code == TAVRIN_OK ? c.range : -1);
    }
}

// in_range takes ohms. Ranges 1 and 2 multiply by 1000, ranges 3 to 5 keep the number, and ranges
// 6 to 8 divide by 1000, so 123456 in range 8 becomes 123.456 kOHM.
TEST(Reading, EachRangeScalesIntoItsUnit) {
    const struct {
        std::int32_t range;
        double ohm;
        double value;
        std::string_view unit;
    } cases[] = {
        {1, 0.01234, 12.34, "mOHM"}, {2, 0.15, 150.0, "mOHM"},       {3, 1.5, 1.5, "OHM"},
        {4, 15.0, 15.0, "OHM"},      {5, 150.0, 150.0, "OHM"},       {6, 2000.0, 2.0, "kOHM"},
        {7, 15000.0, 15.0, "kOHM"},  {8, 123456.0, 123.456, "kOHM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range);
        const reading::Reading r = reading::in_range(c.ohm, c.range);
        EXPECT_DOUBLE_EQ(r.value, c.value);
        EXPECT_EQ(r.unit, c.unit);
    }
}

TEST(Reading, ClassificationByValue) {
    const struct {
        double ohm;
        std::int32_t range;
    } cases[] = {
        {-0.001, 1}, {0.0, 1},   {0.02, 1},     {0.05, 2},     {0.2, 2},  {0.2000001, 3}, {2.0, 3},
        {200.0, 5},  {200.5, 6}, {200000.0, 8}, {250000.0, 8}, {9e10, 8}, {-HUGE_VAL, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ohm);
        EXPECT_EQ(reading::classify(c.ohm), c.range);
    }
}

// The limit of 9e10 is itself no overload, but half an ohm more is. Infinity counts only when
// positive, and NaN counts as an overload although it compares false with any limit.
TEST(Reading, OverloadIsAboveTheLimitOrNoNumber) {
    EXPECT_FALSE(reading::is_overload(90000000000.0));
    EXPECT_FALSE(reading::is_overload(-HUGE_VAL));
    EXPECT_TRUE(reading::is_overload(90000000000.5));
    EXPECT_TRUE(reading::is_overload(9.9e37));
    EXPECT_TRUE(reading::is_overload(HUGE_VAL));
    EXPECT_TRUE(reading::is_overload(std::nan("")));
    // The same pair that scan_fetch writes for a number too large for a double.
    const reading::Reading r = reading::overload_reading();
    EXPECT_EQ(r.value, 0.0);
    EXPECT_EQ(r.unit, "OHM");
}

}  // namespace
