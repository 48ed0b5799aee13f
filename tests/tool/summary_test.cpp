// The measurement summary: readings in different units are compared and averaged in ohms and
// shown in the unit most of them came in.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stats.h"

namespace tavrin::tool {
namespace {

struct Case {
    const char* name;
    std::vector<std::pair<double, const char*>> readings;
    const char* unit;
    double minimum, maximum, mean, deviation;
};

const Case kCases[] = {
    {"one reading", {{12.345, "mOHM"}}, "mOHM", 12.345, 12.345, 12.345, 0.0},
    {"same unit", {{1.0, "OHM"}, {2.0, "OHM"}, {3.0, "OHM"}}, "OHM", 1.0, 3.0, 2.0, 1.0},
    // 999 mOHM, 1.001 OHM, 1.002 OHM: shown in OHM, the majority
    {"across a range change",
     {{999.0, "mOHM"}, {1.001, "OHM"}, {1.002, "OHM"}},
     "OHM",
     0.999,
     1.002,
     1.000666666666667,
     0.001527525231652},
    {"kilo and milli",
     {{2.0, "kOHM"}, {500.0, "mOHM"}, {3.0, "kOHM"}},
     "kOHM",
     0.0005,
     3.0,
     1.6668333333333332,
     1.5272524622122348},
};

TEST(Summary, ValuesInOneUnit) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Summary summary;
        for (const auto& [value, unit] : c.readings)
            summary.add(value, unit);
        EXPECT_EQ(summary.unit(), c.unit);
        EXPECT_NEAR(summary.minimum(), c.minimum, 1e-9);
        EXPECT_NEAR(summary.maximum(), c.maximum, 1e-9);
        EXPECT_NEAR(summary.mean(), c.mean, 1e-9);
        EXPECT_NEAR(summary.standard_deviation(), c.deviation, 1e-9);
    }
}

TEST(Summary, FailuresByCode) {
    Summary summary;
    summary.add(1.0, "OHM");
    summary.add_failure(231);
    summary.add_failure(303);
    summary.add_failure(231);
    EXPECT_EQ(summary.readings(), 1);
    EXPECT_EQ(summary.failures(), 3);
    const std::vector<std::string> lines = summary.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "readings: 1, failures: 3");
    EXPECT_EQ(lines[1], "failures by code: 231 (TAVRIN_ERR_READ) 2x 303 (TAVRIN_ERR_OVERRANGE) 1x");
}

TEST(Summary, NoReadingsNoSpread) {
    Summary summary;
    summary.add_failure(230);
    const std::vector<std::string> lines = summary.lines();
    ASSERT_EQ(lines.size(), 2u);  // counts and failures; no minimum of nothing
    EXPECT_EQ(lines[0], "readings: 0, failures: 1");
}

}  // namespace
}  // namespace tavrin::tool
