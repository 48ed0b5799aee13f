// --limits: the units a band may be written in, open sides, inclusive bounds, and the texts that
// are refused.
#include <gtest/gtest.h>

#include <string>

#include "verdict.h"

namespace tavrin::tool {
namespace {

struct Band {
    const char* text;
    double inside;   // ohms that pass
    double outside;  // ohms that fail
    const char* band;
};

const Band kBands[] = {
    {"10m:20m", 0.02, 0.0200001, "0.01 OHM to 0.02 OHM"},
    {"10m:20m", 0.01, 0.0099999, "0.01 OHM to 0.02 OHM"},
    {"1.5:2OHM", 1.7, 2.1, "1.5 OHM to 2 OHM"},
    {"500uohm:1mOHM", 0.0007, 0.0004, "0.0005 OHM to 0.001 OHM"},
    {":5k", 5000.0, 5000.5, "up to 5000 OHM"},
    {"2K:", 1e9, 1999.0, "at least 2000 OHM"},
    {"-1:1e-3", 0.0, 0.0011, "-1 OHM to 0.001 OHM"},
    {".5m:", 0.0005, 0.0004999, "at least 0.0005 OHM"},
    {"+1.:2.5E+1", 25.0, 0.99, "1 OHM to 25 OHM"},
};

TEST(Limits, BandsPassTheirInsideAndFailTheirOutside) {
    for (const Band& c : kBands) {
        std::string error;
        const auto limits = parse_limits(c.text, &error);
        ASSERT_TRUE(limits) << c.text << ": " << error;
        EXPECT_TRUE(limits->pass(c.inside)) << c.text << " " << c.inside;
        EXPECT_FALSE(limits->pass(c.outside)) << c.text << " " << c.outside;
        EXPECT_EQ(limits->band(), c.band) << c.text;
        EXPECT_EQ(limits->text, c.text);
    }
}

TEST(Limits, TextsThatAreNoBandAreRefusedWithAReason) {
    const std::pair<const char*, const char*> refused[] = {
        {"10m", "LOW:HIGH"},
        {"1:2:3", "LOW:HIGH"},
        {":", "at least one"},
        {"2:1", "above the high limit"},
        {"2M:3M", "not a resistance"},  // milli or mega: not guessed
        {"x:1", "not a resistance"},
        {"1:2 OHM", "not a resistance"},
        {"inf:", "not a resistance"},
        {" 1:2", "not a resistance"},
        {"1:2Ohms", "not a resistance"},
        // ASCII decimal numbers only: what strtod would also read is refused.
        {"0x1e3:", "not a resistance"},
        {"nan:", "not a resistance"},
        {"1e:", "not a resistance"},
        {"\xef\xbc\x91\xef\xbc\x90m:", "not a resistance"},  // fullwidth digits
        {"1e999:", "not a resistance"},
        {"\t1:2", "not a resistance"},
    };
    for (const auto& [text, reason] : refused) {
        std::string error;
        EXPECT_FALSE(parse_limits(text, &error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
}

}  // namespace
}  // namespace tavrin::tool
