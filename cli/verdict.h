// --limits LOW:HIGH: the go/no-go band a reading must lie in, and its verdict.
#pragma once

#include <cmath>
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

// The value a meter answers for an open circuit or an overload. A reading of it that came with
// status 0 (the meter gave it a unit mark) is still no resistance: its verdict is FAIL.
inline constexpr double kOverloadValue = 9.9e37;
inline bool is_overload(double value) {
    return std::fabs(value) >= kOverloadValue;
}

// Parses LOW:HIGH, each side an ASCII decimal number with an optional unit (u, m, k or K, then OHM
// in any letter case, or OHM alone) or empty for an open side. nullopt and a sentence in *error
// when the text is not such a band.
std::optional<Limits> parse_limits(std::string_view text, std::string* error);

}  // namespace tavrin::tool
