#include "verdict.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavrin::tool {
namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Ohms per unit of a unit suffix; 0 for one that is not known. A capital M is refused: it is
// milli in the meter's own answers and mega everywhere else.
double unit_factor(std::string_view unit) {
    double factor = 1.0;
    if (!unit.empty() && unit != "OHM" && !equals_ignoring_case(unit, "ohm")) {
        switch (unit.front()) {
            case 'u':
                factor = 1e-6;
                break;
            case 'm':
                factor = 1e-3;
                break;
            case 'k':
            case 'K':
                factor = 1e3;
                break;
            default:
                return 0.0;
        }
        unit.remove_prefix(1);
    }
    if (!unit.empty() && !equals_ignoring_case(unit, "ohm")) return 0.0;
    return factor;
}

std::size_t digits(std::string_view text, std::size_t at) {
    std::size_t n = at;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9')
        ++n;
    return n - at;
}

// The length of the ASCII decimal number at the start of text ([+-], digits with an optional
// point, or a point and digits, then an optional exponent), 0 when there is none. strtod alone
// would also take hexadecimal, "inf" and "nan", which the Python face refuses.
std::size_t decimal_length(std::string_view text) {
    std::size_t n = 0;
    if (n < text.size() && (text[n] == '+' || text[n] == '-')) ++n;
    const std::size_t whole = digits(text, n);
    n += whole;
    std::size_t fraction = 0;
    if (n < text.size() && text[n] == '.') {
        fraction = digits(text, n + 1);
        n += 1 + fraction;
    }
    if (whole == 0 && fraction == 0) return 0;
    if (n < text.size() && (text[n] == 'e' || text[n] == 'E')) {
        std::size_t e = n + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        const std::size_t exponent = digits(text, e);
        if (exponent > 0) n = e + exponent;
    }
    return n;
}

// One side: empty (open), or a number and an optional unit.
bool parse_side(std::string_view side, std::optional<double>* ohms, std::string* error) {
    if (side.empty()) return true;
    const std::size_t length = decimal_length(side);
    const std::string number_text(side.substr(0, length));
    const double value = length == 0 ? 0.0 : std::strtod(number_text.c_str(), nullptr);
    const double factor = length == 0 ? 0.0 : unit_factor(side.substr(length));
    if (factor == 0.0 || !std::isfinite(value)) {
        *error = "\"" + std::string(side) +
                 "\" is not a resistance: a number with an optional unit (u, m, k, OHM: 10m, "
                 "1.5OHM, 5k)";
        return false;
    }
    *ohms = value * factor;
    return true;
}

}  // namespace

std::string Limits::band() const {
    if (low && high) return number(*low) + " OHM to " + number(*high) + " OHM";
    if (high) return "up to " + number(*high) + " OHM";
    return "at least " + number(low.value_or(0.0)) + " OHM";
}

std::optional<Limits> parse_limits(std::string_view text, std::string* error) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
        *error = "give the limits as LOW:HIGH (10m:20m, 1.5:2OHM, :5k)";
        return std::nullopt;
    }
    Limits limits{std::string(text), std::nullopt, std::nullopt};
    if (!parse_side(text.substr(0, colon), &limits.low, error) ||
        !parse_side(text.substr(colon + 1), &limits.high, error)) {
        return std::nullopt;
    }
    if (!limits.low && !limits.high) {
        *error = "give at least one limit (LOW:, :HIGH or LOW:HIGH)";
        return std::nullopt;
    }
    if (limits.low && limits.high && *limits.low > *limits.high) {
        *error = "the low limit " + number(*limits.low) + " OHM is above the high limit " +
                 number(*limits.high) + " OHM";
        return std::nullopt;
    }
    return limits;
}

}  // namespace tavrin::tool
