// --limits: the units a band may be written in, open sides, inclusive bounds, and the texts that
// are refused, from the table every face answers alike (tests/support/limits_table.tsv).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "verdict.h"

namespace tavrin::tool {
namespace {

// One line of tests/support/limits_table.tsv: a band, or a text that is refused.
struct TableLine {
    std::string text;
    std::string band;  // "refused" for a text that is no band
    std::string inside_or_reason;
    std::string outside;
};

std::vector<TableLine> limits_table() {
    std::ifstream file(TAVRIN_LIMITS_TABLE);
    EXPECT_TRUE(file) << TAVRIN_LIMITS_TABLE;
    std::vector<TableLine> lines;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');)
            fields.push_back(cell);
        fields.resize(4);
        lines.push_back({fields[0], fields[1], fields[2], fields[3]});
    }
    return lines;
}

TEST(Limits, BandsPassTheirInsideAndFailTheirOutside) {
    for (const TableLine& c : limits_table()) {
        if (c.band == "refused") continue;
        std::string error;
        const auto limits = parse_limits(c.text, &error);
        ASSERT_TRUE(limits) << c.text << ": " << error;
        EXPECT_TRUE(limits->pass(std::stod(c.inside_or_reason))) << c.text;
        EXPECT_FALSE(limits->pass(std::stod(c.outside))) << c.text;
        EXPECT_EQ(limits->band(), c.band) << c.text;
        EXPECT_EQ(limits->text, c.text);
    }
}

TEST(Limits, TextsThatAreNoBandAreRefusedWithAReason) {
    std::vector<std::pair<std::string, std::string>> refused;
    for (const TableLine& c : limits_table()) {
        if (c.band == "refused") refused.emplace_back(c.text, c.inside_or_reason);
    }
    ASSERT_FALSE(refused.empty());
    refused.emplace_back("\t1:2", "not a resistance");  // a tab cannot stand in the table
    for (const auto& [text, reason] : refused) {
        std::string error;
        EXPECT_FALSE(parse_limits(text, &error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
}

TEST(Limits, TheOverloadValueIsNoResistance) {
    EXPECT_TRUE(is_overload(9.9e37));
    EXPECT_TRUE(is_overload(-9.9e37));
    EXPECT_FALSE(is_overload(9.8e37));
}

}  // namespace
}  // namespace tavrin::tool
