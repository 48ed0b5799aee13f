/*
 * Runs whole measurement reads against a scripted meter and compares four results: the status
 * code, the value, the unit and the list of queries that went out. A ReadCase row passes through
 * check, which restarts the fixture, opens an instrument, loads the answers built by replies and
 * makes one read. The row's query list is both the expected result and the guide to how many
 * answers are loaded. Value and unit start with marker contents, so a write where none is due
 * shows up. The last tests drive the API directly, for a dead line, bad arguments and the start
 * and stop commands.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "line_fixture.h"

namespace {

// How the meter answers the range query of a read.
enum class Range { kNotAsked, kAnswer, kNakLimit, kRefused };

// The defaults describe a read that succeeds after three queries, so a row names just what departs
// from them. A row that expects a written result must give value and unit itself, because their
// defaults mean that nothing is written. Designated initializers have to follow the order of the
// fields here, so moving a field breaks the rows.
struct ReadCase {
    const char* name;
    // 16 is bit 4 alone, the bit that lets the read go on. With "15" the read ends here with
    // status 302.
    const char* operation = "16";
    // Bit 9 (512) is the one that ends the read, with status 303; 256 does not.
    const char* questionable = "0";
    const char* fetch = "1.0OHM";
    Range range = Range::kNotAsked;
    const char* range_answer = "";
    int status = 0;
    std::optional<double> value = std::nullopt;  // nullopt: not written
    const char* unit = nullptr;                  // nullptr: not written
    // The size of this list also tells replies where to stop, so a shorter list means fewer
    // scripted answers.
    std::vector<std::string> queries = {"STAT:OPER:COND?", "STAT:QUES:COND?", "fetch?"};
};

const std::vector<std::string> kThree = {"STAT:OPER:COND?", "STAT:QUES:COND?", "fetch?"};
// The range is asked when the fetch answer carries no unit mark and is not an overload.
const std::vector<std::string> kFour = {"STAT:OPER:COND?", "STAT:QUES:COND?", "fetch?",
                                        ":SENS:RES:RANG?"};
// The range query sent six times, each answered with NAK.
const std::vector<std::string> kRangeNaked = {
    "STAT:OPER:COND?", "STAT:QUES:COND?", "fetch?",          ":SENS:RES:RANG?", ":SENS:RES:RANG?",
    ":SENS:RES:RANG?", ":SENS:RES:RANG?", ":SENS:RES:RANG?", ":SENS:RES:RANG?"};

class MeasureTest : public LineTest {
  protected:
    // No row expects this number, so finding it afterwards proves that the read left the value
    // alone.
    static constexpr double kUntouched = -12345.0;

    // What the meter replies during the read of the case.
    wire::Script replies(const ReadCase& c) const {
        wire::Script s = meter();
        s.answer(c.operation);
        // One expected query means that the read ends at the operation register, so no further
        // answers are loaded.
        if (c.queries.size() < 2) return s;
        s.answer(c.questionable);
        if (c.queries.size() < 3) return s;
        s.answer(c.fetch);
        // The range answer depends on c.range and not on the length of c.queries. A row that
        // expects the fourth query must therefore set both fields.
        switch (c.range) {
            case Range::kNotAsked:
                break;
            case Range::kAnswer:
                s.answer(c.range_answer);
                break;
            case Range::kNakLimit:
                // Six NAKs, one for each of the six range queries in kRangeNaked; the two counts
                // have to change together.
                s.nak(6);
                break;
            case Range::kRefused:
                // An EOT ends the exchange at once: the refused case expects a single range query,
                // so kFour and not kRangeNaked.
                s.eot();
                break;
        }
        return s;
    }

    void check(const ReadCase& c) {
        // googletest calls SetUp once per test, but a test here runs many rows. Each row needs its
        // own start, because texts() is compared with the complete query list of one read.
        SetUp();
        const int id = open(1);
        script(replies(c));
        double value = kUntouched;
        // The marker is four characters long like "mOHM", and the buffer has room for the longest
        // unit and its terminator.
        char unit[8] = "xxxx";
        EXPECT_EQ(tavrin_meas_read(id, &value, unit), c.status) << c.name;
        // Value and status are checked independently, since a failing status can still come with a
        // written value: rows with 301 and 304 expect the raw number, and some with 303 expect
        // 0.0.
        if (c.value) {
            EXPECT_DOUBLE_EQ(value, *c.value) << c.name;
        } else {
            EXPECT_EQ(value, kUntouched) << c.name << ": value written";
        }
        EXPECT_STREQ(unit, c.unit != nullptr ? c.unit : "xxxx") << c.name;
        EXPECT_EQ(texts(), c.queries) << c.name;
    }
};

// One bit in each register decides. Operation 15 is 8+4+2+1, without bit 4, and ends the read
// after one query; 17 is 16+1 and passes. Questionable 513 is 512+1 and ends the read after two
// queries, while 256 is only bit 8 and passes.
TEST_F(MeasureTest, ConditionRegisters) {
    const std::vector<std::string> one = {"STAT:OPER:COND?"};
    const std::vector<std::string> two = {"STAT:OPER:COND?", "STAT:QUES:COND?"};
    const ReadCase cases[] = {
        {.name = "not measuring", .operation = "0", .status = 302, .queries = one},
        {.name = "other bits only", .operation = "15", .status = 302, .queries = one},
        {.name = "bit 4 among others", .operation = "17", .value = 1.0, .unit = "OHM"},
        {.name = "a sign", .operation = "+16", .value = 1.0, .unit = "OHM"},
        {.name = "overrange", .questionable = "512", .status = 303, .queries = two},
        {.name = "overrange among others", .questionable = "513", .status = 303, .queries = two},
        {.name = "other questionable bits", .questionable = "256", .value = 1.0, .unit = "OHM"},
    };
    for (const ReadCase& c : cases)
        check(c);
}

// A mark in the fetch answer settles the unit: the number is taken as it stands and the range is
// not asked, so the default three queries apply. The mark also switches off the overload limit.
// 9.9E37OHM is an ordinary value here, while the same number without a mark gives status 303.
TEST_F(MeasureTest, UnitMarks) {
    const ReadCase cases[] = {
        {.name = "milliohm", .fetch = "1.5MOHM", .value = 1.5, .unit = "mOHM"},
        {.name = "kiloohm", .fetch = "2.5KOHM", .value = 2.5, .unit = "kOHM"},
        {.name = "ohm", .fetch = "150OHM", .value = 150.0, .unit = "OHM"},
        {.name = "no limit with a mark", .fetch = "9.9E37OHM", .value = 9.9e37, .unit = "OHM"},
        {.name = "mark after a blank", .fetch = "-0.25 MOHM", .value = -0.25, .unit = "mOHM"},
        {.name = "exponent", .fetch = "1.25E-3MOHM", .value = 1.25e-3, .unit = "mOHM"},
    };
    for (const ReadCase& c : cases)
        check(c);
}

// A number without a mark is in ohms, and the range answer picks the unit and the factor. In
// 20MOHM, 0.01234 times 1000 gives 12.34 mOHM; in 2OHM, 1.5 stays as it is; in 2KOHM, 2000 divided
// by 1000 gives 2.0 kOHM.
TEST_F(MeasureTest, EachRangeScalesAValueWithoutMark) {
    const ReadCase cases[] = {
        {.name = "20 mOhm",
         .fetch = "0.01234",
         .range = Range::kAnswer,
         .range_answer = "20MOHM",
         .value = 12.34,
         .unit = "mOHM",
         .queries = kFour},
        {.name = "200 mOhm",
         .fetch = "0.15",
         .range = Range::kAnswer,
         .range_answer = "200MOHM",
         .value = 150.0,
         .unit = "mOHM",
         .queries = kFour},
        {.name = "2 Ohm",
         .fetch = "1.5",
         .range = Range::kAnswer,
         .range_answer = "2OHM",
         .value = 1.5,
         .unit = "OHM",
         .queries = kFour},
        {.name = "20 Ohm",
         .fetch = "15",
         .range = Range::kAnswer,
         .range_answer = "20OHM",
         .value = 15.0,
         .unit = "OHM",
         .queries = kFour},
        {.name = "200 Ohm",
         .fetch = "150",
         .range = Range::kAnswer,
         .range_answer = "200OHM",
         .value = 150.0,
         .unit = "OHM",
         .queries = kFour},
        {.name = "2 kOhm",
         .fetch = "2000",
         .range = Range::kAnswer,
         .range_answer = "2KOHM",
         .value = 2.0,
         .unit = "kOHM",
         .queries = kFour},
        {.name = "20 kOhm",
         .fetch = "1.5E4",
         .range = Range::kAnswer,
         .range_answer = "20KOHM",
         .value = 15.0,
         .unit = "kOHM",
         .queries = kFour},
        {.name = "200 kOhm",
         .fetch = "123456",
         .range = Range::kAnswer,
         .range_answer = "200KOHM",
         .value = 123.456,
         .unit = "kOHM",
         .queries = kFour},
    };
    for (const ReadCase& c : cases)
        check(c);
}

TEST_F(MeasureTest, RangeAnswersAreComparedFromTheirSecondCharacter) {
    const ReadCase cases[] = {
        {.name = "first character differs",
         .fetch = "0.01",
         .range = Range::kAnswer,
         .range_answer = "X0MOHM",
         .value = 10.0,
         .unit = "mOHM",
         .queries = kFour},
        {.name = "case of the M",
         .fetch = "0.01",
         .range = Range::kAnswer,
         .range_answer = "20mOHM",
         .status = 304,
         .value = 0.01,
         .queries = kFour},
        {.name = "trailing blank",
         .fetch = "0.01",
         .range = Range::kAnswer,
         .range_answer = "20MOHM ",
         .status = 304,
         .value = 0.01,
         .queries = kFour},
        {.name = "one character",
         .fetch = "0.01",
         .range = Range::kAnswer,
         .range_answer = "2",
         .status = 304,
         .value = 0.01,
         .queries = kFour},
        {.name = "empty",
         .fetch = "0.01",
         .range = Range::kAnswer,
         .range_answer = "",
         .status = 304,
         .value = 0.01,
         .queries = kFour},
    };
    for (const ReadCase& c : cases)
        check(c);
}

// When the sixth NAK ends the range query, the read still succeeds and picks the range from the
// value itself. Upper bounds belong to the lower range: 0.2 gives 200.0 mOHM, but 0.2000001 stays
// in OHM; 200 stays in OHM, but 200.5 becomes 0.2005 kOHM.
TEST_F(MeasureTest, ClassificationByValueWhenTheRangeQueryHitsTheRetryLimit) {
    const struct {
        const char* fetch;
        double value;
        const char* unit;
    } cases[] = {
        {"0.05", 50.0, "mOHM"},
        {"0.02", 20.0, "mOHM"},
        {"-0.001", -1.0, "mOHM"},
        {"0", 0.0, "mOHM"},
        {"0.2", 200.0, "mOHM"},
        {"0.2000001", 0.2000001, "OHM"},
        {"2", 2.0, "OHM"},
        {"200", 200.0, "OHM"},
        {"200.5", 0.2005, "kOHM"},
        {"200000", 200.0, "kOHM"},
        {"250000", 250.0, "kOHM"},  // beyond the last range: still kilohms
        {"90000000000", 9e7, "kOHM"},
    };
    for (const auto& c : cases) {
        check({.name = c.fetch,
               .fetch = c.fetch,
               .range = Range::kNakLimit,
               .value = c.value,
               .unit = c.unit,
               .queries = kRangeNaked});
    }
}

// Only the NAK limit leads to classification by value. After a refusal the status is 301, the raw
// 0.01 is written and the unit buffer keeps its marker.
TEST_F(MeasureTest, OtherRangeQueryFailuresLeaveTheValueUnscaled) {
    check({.name = "refused",
           .fetch = "0.01",
           .range = Range::kRefused,
           .status = 301,
           .value = 0.01,
           .queries = kFour});
}

// An overload writes 0.0 and OHM along with status 303, and the range is not asked. This differs
// from status 303 out of the questionable register, where nothing is written. A number too large
// for a double is an overload even with a mark.
TEST_F(MeasureTest, TheOverloadValueIsReportedAsOverrange) {
    check({.name = "overload", .fetch = "9.9E37", .status = 303, .value = 0.0, .unit = "OHM"});
    check({.name = "too large for a double",
           .fetch = "1E999",
           .status = 303,
           .value = 0.0,
           .unit = "OHM"});
    check({.name = "too large for a double, with a mark",
           .fetch = "1.8e308OHM",
           .status = 303,
           .value = 0.0,
           .unit = "OHM"});
    // The limit itself is still a reading: 90000000000 divided by 1000 gives 9e7 kOHM, and the
    // range is asked as usual.
    check({.name = "at the limit",
           .fetch = "90000000000",
           .range = Range::kAnswer,
           .range_answer = "200KOHM",
           .value = 9e7,
           .unit = "kOHM",
           .queries = kFour});
}

// An answer that cannot be used gives status 305, writes nothing and makes its query the last one
// sent. The hexadecimal row is the exception that succeeds: parsing stops at the x, which leaves
// the number 0 without a mark, so the range query follows and 0 is scaled to 0.0 mOHM.
TEST_F(MeasureTest, AnswersWithoutANumberAreRefused) {
    const std::vector<std::string> one = {"STAT:OPER:COND?"};
    const std::vector<std::string> two = {"STAT:OPER:COND?", "STAT:QUES:COND?"};
    const ReadCase cases[] = {
        {.name = "operation text", .operation = "abc", .status = 305, .queries = one},
        {.name = "operation empty", .operation = "", .status = 305, .queries = one},
        {.name = "operation too large", .operation = "99999999999", .status = 305, .queries = one},
        {.name = "questionable empty", .questionable = "", .status = 305, .queries = two},
        {.name = "fetch unit only", .fetch = "OHM", .status = 305},
        {.name = "fetch nan", .fetch = "nan", .status = 305},
        {.name = "fetch inf", .fetch = "inf", .status = 305},
        {.name = "fetch sign only", .fetch = "-", .status = 305},
        {.name = "fetch below the lowest double", .fetch = "-1e999", .status = 305},
        {.name = "fetch in micro-ohm", .fetch = "12.3UOHM", .status = 305},
        {.name = "fetch in lower case", .fetch = "12.3 mohm", .status = 305},
        {.name = "fetch hexadecimal",
         .fetch = "0x10",
         .range = Range::kAnswer,
         .range_answer = "20MOHM",
         .value = 0.0,
         .unit = "mOHM",
         .queries = kFour},
    };
    for (const ReadCase& c : cases)
        check(c);
}

// The operation register is answered and the questionable register is not. The read must report
// the line error, write neither output and never reach the fetch.
TEST_F(MeasureTest, AFailedQueryEndsTheRead) {
    const int id = open(1);
    meter_answers("16");
    script(meter().silence());  // after the first query
    double value = kUntouched;
    char unit[8] = "xxxx";
    EXPECT_EQ(tavrin_meas_read(id, &value, unit), TAVRIN_ERR_READ);
    EXPECT_EQ(value, kUntouched);
    EXPECT_STREQ(unit, "xxxx");
    EXPECT_EQ(texts(), (std::vector<std::string>{"STAT:OPER:COND?", "STAT:QUES:COND?"}));
}

// The error code names the position of the bad argument. Id 0 is refused here by all three
// measurement calls that the test tries it on or by the matching upper bound 16, before a byte is
// written.
TEST_F(MeasureTest, ArgumentsAreCheckedBeforeTheLine) {
    const int id = open(1);
    double value = kUntouched;
    char unit[8] = "xxxx";
    EXPECT_EQ(tavrin_meas_read(0, &value, unit), TAVRIN_ERR_ARG1);
    EXPECT_EQ(tavrin_meas_read(16, &value, unit), TAVRIN_ERR_ARG1);
    EXPECT_EQ(tavrin_meas_read(id, nullptr, unit), TAVRIN_ERR_ARG2);
    EXPECT_EQ(tavrin_meas_read(id, &value, nullptr), TAVRIN_ERR_ARG3);
    EXPECT_EQ(tavrin_meas_start(0), TAVRIN_ERR_ARG1);
    EXPECT_EQ(tavrin_meas_stop(16), TAVRIN_ERR_ARG1);
    EXPECT_EQ(written(), "");
}

// Each command needs its own acceptance, so two are queued before the first call. An EOT in answer
// to a later start is reported as TAVRIN_ERR_REFUSED.
TEST_F(MeasureTest, StartAndStopSendInitAndAbort) {
    const int id = open(1);
    meter_accepts();
    meter_accepts();
    EXPECT_EQ(tavrin_meas_start(id), 0);
    EXPECT_EQ(tavrin_meas_stop(id), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"INIT", "ABORT"}));
    script(meter().eot());
    EXPECT_EQ(tavrin_meas_start(id), TAVRIN_ERR_REFUSED);
}

}  // namespace
