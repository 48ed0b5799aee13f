// The fleet's unit tests: a table of texts that a parser refuses.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tavrin::fleet {

// Each text of cases is refused by parse, with a sentence that holds its reason.
template <typename Cases, typename Parse>
void expect_refusals(const Cases& cases, Parse parse) {
    for (const auto& [text, why] : cases) {
        std::string error;
        EXPECT_FALSE(parse(std::string(text), &error)) << text;
        EXPECT_NE(error.find(why), std::string::npos) << text << ": " << error;
    }
}

}  // namespace tavrin::fleet
