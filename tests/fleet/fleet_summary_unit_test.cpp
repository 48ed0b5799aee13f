// What the collector keeps of a reading's time and unit, and collect --summary's arithmetic,
// table and options: alike for every backend, so tested here without a database.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "expect_refusals.h"
#include "message_format.h"
#include "summary.h"

namespace tavrin::fleet {
namespace {

TEST(StoredTime, Rfc3339InUtcWithMilliseconds) {
    const std::pair<const char*, const char*> cases[] = {
        {"2026-05-01T12:34:56.789Z", "2026-05-01T12:34:56.789Z"},
        {"2026-05-01T12:34:56Z", "2026-05-01T12:34:56.000Z"},
        {"2026-05-01t12:34:56.7z", "2026-05-01T12:34:56.700Z"},
        {"2026-05-01T12:34:56.123987654Z", "2026-05-01T12:34:56.123Z"},
        {"2026-05-01T14:34:56.789+02:00", "2026-05-01T12:34:56.789Z"},
        {"2026-01-01T00:30:00-01:00", "2026-01-01T01:30:00.000Z"},
        {"2026-01-01T00:30:00+01:00", "2025-12-31T23:30:00.000Z"},
        {"2024-02-29T23:59:59.999-00:30", "2024-03-01T00:29:59.999Z"},
        {"2000-02-29T00:00:00+00:00", "2000-02-29T00:00:00.000Z"},
        {"2026-12-31T23:59:59-23:59", "2027-01-01T23:58:59.000Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000Z"},
    };
    for (const auto& [text, stored] : cases)
        EXPECT_EQ(stored_time(text).value_or("(refused)"), stored) << text;
    for (const char* text : {
             "yesterday", "", "2026-05-01", "2026-05-01 12:34:56Z", "2026-05-01T12:34:56",
             "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z", "2026-02-29T00:00:00Z",
             "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-05-00T00:00:00Z",
             "2026-05-01T24:00:00Z", "2026-05-01T12:60:00Z", "2026-05-01T12:00:60Z",
             "2026-05-01T12:00:00.Z", "2026-05-01T12:00:00+2:00", "2026-05-01T12:00:00+24:00",
             "2026-05-01T12:00:00+02:60", "2026-05-01T12:00:00+0200", "2026-05-01T12:00:00Zjunk",
             "2026-05-01T12:00:00.5.5Z", "2026-5-01T12:00:00Z", "+2026-05-01T12:00:00Z",
             "0000-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01", "2026-05-01T1a:00:00Z",
         }) {
        EXPECT_FALSE(stored_time(text)) << text;
    }
}

TEST(StoredTime, UnitsInOhms) {
    EXPECT_EQ(value_ohm(12.345, "mOHM"), 12.345e-3);
    EXPECT_EQ(value_ohm(1.5, "OHM"), 1.5);
    EXPECT_EQ(value_ohm(1.5, "kOHM"), 1500.0);
    EXPECT_FALSE(value_ohm(std::nullopt, ""));
    for (const char* unit : {"ohm", "MOHM", "furlong", ""})
        EXPECT_FALSE(ohms_per_unit(unit)) << unit;
}

// A reading's payload with the members changed (a JSON text each, "null" for none).
std::string reading_payload(const std::string& time, const std::string& value,
                            const std::string& unit, int status) {
    return R"({"station":"st-a","meter":"m1","group":0,"address":0,"run":"r1","seq":3,"time":)" +
           time + R"(,"value":)" + value + R"(,"unit":)" + unit +
           R"(,"status":)" + std::to_string(status) +
           R"(,"status_name":"X","verdict":null,"source":"meter"})";
}

TEST(StoredTime, TheCollectorRefusesATimeOrUnitItDoesNotKeep) {
    using Kind = CollectedMessage::Kind;
    struct Case {
        std::string payload;
        Kind kind;
        const char* refused;  // the member named, or the time kept
    };
    const Case cases[] = {
        {reading_payload(R"("2026-05-01T14:00:00+02:00")", "1.5", R"("mOHM")", 0), Kind::kReading,
         "2026-05-01T12:00:00.000Z"},
        {reading_payload(R"("2026-05-01T12:00:00Z")", "null", "null", 303), Kind::kReading,
         "2026-05-01T12:00:00.000Z"},
        {reading_payload(R"("yesterday")", "1.5", R"("mOHM")", 0), Kind::kRefused, "time"},
        {reading_payload(R"("2026-02-30T12:00:00Z")", "null", "null", 303), Kind::kRefused,
         "time"},
        {reading_payload(R"("2026-05-01T12:00:00Z")", "1.5", R"("furlong")", 0), Kind::kRefused,
         "unit"},
        {reading_payload(R"("2026-05-01T12:00:00Z")", "1.5", R"("ohm")", 303), Kind::kRefused,
         "unit"},
    };
    for (const Case& c : cases) {
        const CollectedMessage m = read_collected_message("p", "p/st-a/m1/reading", c.payload);
        EXPECT_EQ(m.kind, c.kind) << c.payload << ": " << m.error;
        if (c.kind == Kind::kRefused) {
            EXPECT_EQ(m.refused, c.refused) << c.payload;
            EXPECT_NE(m.error.find(std::string("\"") + c.refused + "\""), std::string::npos)
                << m.error;
            EXPECT_EQ(m.reading.run, "r1");  // the collector logs once per run
        } else {
            EXPECT_EQ(m.reading.time, c.refused);
        }
    }
    const std::string run =
        R"({"run":"r1","station":"st-a","meter":"m1","start":"2026-05-01T12:00:00Z","end":)";
    const std::pair<std::string, const char*> runs[] = {
        {run + R"(null,"ended":null})", ""},
        {run + R"("2026-05-01T13:00:00+01:00","ended":"complete","readings":3})", ""},
        {run + R"("later","ended":"complete","readings":3})", "end"},
        {R"({"run":"r1","station":"st-a","meter":"m1","start":"soon"})", "start"},
    };
    for (const auto& [payload, refused] : runs) {
        const CollectedMessage m = read_collected_message("p", "p/st-a/m1/run", payload);
        EXPECT_EQ(m.kind, *refused != '\0' ? Kind::kRefused : Kind::kRun) << payload << m.error;
        EXPECT_EQ(m.refused, refused) << payload;
        if (*refused == '\0') {
            EXPECT_EQ(m.run.start, "2026-05-01T12:00:00.000Z");
        }
    }
}

// The mean and sample deviation of the values, two passes over them.
std::pair<double, double> two_pass(const std::vector<double>& values) {
    double mean = 0.0;
    for (const double v : values)
        mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0.0;
    for (const double v : values)
        squares += (v - mean) * (v - mean);
    return {mean, std::sqrt(squares / static_cast<double>(values.size() - 1))};
}

// A cell of good PASS readings of st-a/m1 with the values, its spread by two passes.
SummaryCell good_cell(const std::vector<double>& values, const std::string& last_seen) {
    SummaryCell cell;
    cell.station = "st-a";
    cell.meter = "m1";
    cell.limits = "10m:20m";
    cell.verdict = "PASS";
    cell.readings = static_cast<std::int64_t>(values.size());
    cell.good = cell.readings;
    cell.mean_ohm = two_pass(values).first;
    for (const double v : values)
        cell.m2_ohm += (v - cell.mean_ohm) * (v - cell.mean_ohm);
    cell.last_seen = last_seen;
    cell.last_value = values.back() * 1e3;
    cell.last_unit = "mOHM";
    return cell;
}

TEST(Summary, CellsCombineAsAllTheReadingsAtOnce) {
    // Around a large offset, where a raw sum of squares loses every digit of the spread.
    std::mt19937_64 rng(29);
    std::normal_distribution<double> noise(0.0, 1e-6);
    std::vector<double> all;
    std::vector<SummaryCell> cells;
    for (const std::size_t size : {1, 2, 7, 500, 3, 1000}) {
        std::vector<double> values;
        for (std::size_t i = 0; i < size; ++i)
            values.push_back(1e4 + 0.015 + noise(rng));
        all.insert(all.end(), values.begin(), values.end());
        cells.push_back(good_cell(values, "2026-05-01T12:00:0" + std::to_string(size % 10) + "Z"));
    }
    const auto [mean, sd] = two_pass(all);
    const std::vector<SummaryRow> rows = summarise(cells);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].good, static_cast<std::int64_t>(all.size()));
    EXPECT_NEAR(rows[0].mean_ohm, mean, 1e-12 * mean);
    ASSERT_TRUE(rows[0].standard_deviation());
    EXPECT_NEAR(*rows[0].standard_deviation(), sd, 1e-6 * sd);
    // In any order, the same.
    std::reverse(cells.begin(), cells.end());
    EXPECT_EQ(summarise(cells)[0].last_seen, rows[0].last_seen);
    EXPECT_NEAR(*summarise(cells)[0].standard_deviation(), sd, 1e-6 * sd);
}

TEST(Summary, CountsYieldAndCapability) {
    std::vector<SummaryCell> cells{good_cell({0.012, 0.014, 0.016}, "2026-05-01T12:00:03.000Z"),
                                   good_cell({0.013}, "2026-05-01T12:00:04.000Z")};
    SummaryCell fail = good_cell({0.025}, "2026-05-01T12:00:05.000Z");
    fail.verdict = "FAIL";
    SummaryCell broken = fail;  // failed readings: no value, FAIL against the limits
    broken.status = 303;
    broken.readings = 2;
    broken.good = 0;
    broken.mean_ohm = broken.m2_ohm = 0.0;
    broken.last_value.reset();
    broken.last_seen = "2026-05-01T12:00:09.000Z";
    SummaryCell other = broken;  // another code
    other.status = 231;
    other.readings = 1;
    cells.insert(cells.end(), {fail, broken, other});
    const std::vector<SummaryRow> rows = summarise(cells);
    ASSERT_EQ(rows.size(), 1U);
    const SummaryRow& row = rows[0];
    EXPECT_EQ(row.readings, 8);
    EXPECT_EQ(row.failed, 3);
    EXPECT_EQ(row.failed_by_code, (std::vector<std::pair<int, std::int64_t>>{{231, 1}, {303, 2}}));
    EXPECT_EQ(row.pass, 4);
    EXPECT_EQ(row.fail, 4);
    EXPECT_EQ(row.yield(), 0.5);
    const auto [mean, sd] = two_pass({0.012, 0.014, 0.016, 0.013, 0.025});
    EXPECT_NEAR(row.mean_ohm, mean, 1e-15);
    EXPECT_NEAR(*row.standard_deviation(), sd, 1e-15);
    // The last value is the good reading of the latest time, not the later failed ones.
    EXPECT_EQ(row.last_value, 25.0);
    EXPECT_EQ(row.last_seen, "2026-05-01T12:00:09.000Z");

    const Capability both = capability(row, {0.010, 0.020});
    EXPECT_NEAR(*both.cp, 0.010 / (6 * sd), 1e-12);
    EXPECT_NEAR(*both.cpk, std::min(0.020 - mean, mean - 0.010) / (3 * sd), 1e-12);
    const Capability below = capability(row, {0.010, std::nullopt});
    EXPECT_FALSE(below.cp);
    EXPECT_NEAR(*below.cpk, (mean - 0.010) / (3 * sd), 1e-12);
    const Capability above = capability(row, {std::nullopt, 0.020});
    EXPECT_NEAR(*above.cpk, (0.020 - mean) / (3 * sd), 1e-12);
    EXPECT_FALSE(capability(row, {}).cpk);
}

TEST(Summary, TheTable) {
    SummaryCell lone = good_cell({0.0123}, "2026-05-01T12:00:01.000Z");  // one reading: no sd
    lone.station = "st-b";
    lone.limits.clear();
    lone.verdict.clear();
    std::vector<SummaryCell> cells{good_cell({0.012, 0.014, 0.016}, "2026-05-01T12:00:03.000Z"),
                                   lone};
    SummaryCell other_limits = good_cell({0.011, 0.013}, "2026-05-01T12:00:04.000Z");
    other_limits.limits = "bad";  // no band: no capability
    cells.push_back(other_limits);
    const LimitsReader band = [](const std::string& text) -> std::optional<LimitsBand> {
        if (text == "10m:20m") return LimitsBand{0.010, 0.020};
        return std::nullopt;
    };
    // Cp 0.010 / (6 * 0.002), Cpk (0.020 - 0.014 ... 0.014 - 0.010) / (3 * 0.002).
    const std::vector<std::string> want{
        "station  meter  limits   readings  failed  by code  PASS  FAIL  yield   mean ohm  "
        "sd ohm       Cp    Cpk   last value  last seen",
        "st-a     m1     10m:20m  3         0       -        3     0     100.0%  0.014     "
        "0.002        0.83  0.67  16 mOHM     2026-05-01T12:00:03.000Z",
        "st-a     m1     bad      2         0       -        2     0     100.0%  0.012     "
        "0.001414214  -     -     13 mOHM     2026-05-01T12:00:04.000Z",
        "st-b     m1     -        1         0       -        0     0     -       0.0123    "
        "-            -     -     12.3 mOHM   2026-05-01T12:00:01.000Z",
    };
    EXPECT_EQ(summary_lines(summarise(cells), band), want);
}

TEST(SummaryOptions, SinceAndKeep) {
    setenv("TZ", "UTC", 1);
    tzset();
    const auto now = std::chrono::system_clock::from_time_t(1798632000);  // 2026-12-30T12:00Z
    const std::pair<const char*, const char*> since[] = {
        {"30m", "2026-12-30T11:30:00.000Z"},
        {"1h", "2026-12-30T11:00:00.000Z"},
        {"2d", "2026-12-28T12:00:00.000Z"},
        {"2026-12-25", "2026-12-25T00:00:00.000Z"},
        {"2026-12-01T08:00:00+01:00", "2026-12-01T07:00:00.000Z"},
    };
    for (const auto& [text, time] : since) {
        std::string error;
        EXPECT_EQ(since_time(text, now, &error).value_or(error), time) << text;
    }
    const std::pair<const char*, const char*> bad_since[] = {
        {"", "give 30m, 1h, 2d"},   {"1", "give 30m"},        {"h", "give 30m"},
        {"0h", "give 30m"},         {"-1h", "give 30m"},      {"1w", "give 30m"},
        {"1.5h", "give 30m"},       {"2026-02-30", "a date"}, {"yesterday", "RFC 3339"},
        {"2026-12-25T08:00", "RFC 3339"},
    };
    expect_refusals(bad_since, [&](const std::string& text, std::string* error) {
        return since_time(text, now, error).has_value();
    });
    std::string error;
    EXPECT_EQ(keep_duration("90d", &error), std::chrono::hours(90 * 24));
    EXPECT_EQ(keep_duration("12h", &error), std::chrono::hours(12));
    const std::pair<const char*, const char*> bad_keep[] = {
        {"30m", "days or hours"}, {"90", "days or hours"}, {"d", "days or hours"},
        {"0d", "days or hours"},  {"", "days or hours"},
    };
    expect_refusals(bad_keep, [](const std::string& text, std::string* error) {
        return keep_duration(text, error).has_value();
    });
    // A date is its local midnight.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_EQ(since_time("2026-12-25", now, &error).value_or(error), "2026-12-24T23:00:00.000Z");
}

}  // namespace
}  // namespace tavrin::fleet
