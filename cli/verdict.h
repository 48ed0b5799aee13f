// --limits LOW:HIGH: the go/no-go band a reading must lie in, and its verdict.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::tool {

struct Limits {
    std::string text;            // as given: "10m:20m"
    std::optional<double> low;   // ohm; none: open below
    std::optional<double> high;  // ohm; none: open above

    // Both bounds belong to the band.
    bool pass(double ohms) const { return (!low || ohms >= *low) && (!high || ohms <= *high); }
    // "0.01 OHM to 0.02 OHM", "up to 5000 OHM", "at least 1.5 OHM"
    std::string band() const;
};

// Parses LOW:HIGH, each side a number with an optional unit (u, m, k or K, then OHM in any
// letter case, or OHM alone) or empty for an open side. nullopt and a sentence in *error
// when the text is not such a band.
std::optional<Limits> parse_limits(std::string_view text, std::string* error);

}  // namespace tavrin::tool
