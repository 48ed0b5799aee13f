/*
 * Keeps running statistics of resistance readings without storing the readings, and formats them
 * as text lines. Summary::add turns each value into ohms, updates the count, mean, squared
 * deviations and extremes, and tallies the unit it came in. The results are divided back by the
 * factor of the unit seen most often, so that unit can change as readings arrive. The report
 * leaves out the parts for which there is no data.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "messages.h"

namespace tavrin::tool {
namespace {

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.7g", value);
    return text;
}

}  // namespace

double ohms_per_unit(std::string_view unit) {
    if (unit == "mOHM") return 1e-3;
    if (unit == "OHM") return 1.0;
    if (unit == "kOHM") return 1e3;
    return 0.0;
}

void Summary::add(double value, std::string_view unit) {
    const double factor = ohms_per_unit(unit);
    // An unknown unit counts as ohms and is tallied as "OHM" below. So unit() names only units
    // with a factor other than 0, and the divisions by that factor hold.
    const double ohms = value * (factor != 0.0 ? factor : 1.0);
    ++count_;
    const double delta = ohms - mean_;
    mean_ += delta / static_cast<double>(count_);
    // One factor uses the old mean, the other the new one, so mean_ must be updated in between.
    // For 10 and then 14 ohms, delta is 4, the mean becomes 12 and m2_ grows by 4 * 2 = 8.
    m2_ += delta * (ohms - mean_);
    // The first reading replaces the initial 0, which would otherwise stay the minimum of positive
    // values.
    min_ = count_ == 1 ? ohms : std::min(min_, ohms);
    max_ = count_ == 1 ? ohms : std::max(max_, ohms);
    const std::string name = factor != 0.0 ? std::string(unit) : "OHM";
    auto it = std::find_if(units_.begin(), units_.end(),
                           [&](const auto& entry) { return entry.first == name; });
    if (it == units_.end()) {
        units_.emplace_back(name, 1);
    } else {
        ++it->second;
    }
}

long Summary::failures() const {
    long total = 0;
    for (const auto& [code, n] : failures_)
        total += n;
    return total;
}

std::string Summary::unit() const {
    // max_element returns the first of equal counts, and units_ is in order of appearance, so a
    // tie goes to the unit seen first.
    const auto most =
        std::max_element(units_.begin(), units_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return most == units_.end() ? "OHM" : most->first;
}

double Summary::standard_deviation() const {
    if (count_ < 2) return 0.0;
    // m2_ is in ohms squared, so the root is in ohms and one division converts it. With m2_ = 8
    // from two readings the result is 2.83 ohms.
    return std::sqrt(m2_ / static_cast<double>(count_ - 1)) / ohms_per_unit(unit());
}

std::vector<std::string> Summary::lines() const {
    std::vector<std::string> out;
    out.push_back("readings: " + std::to_string(count_) +
                  ", failures: " + std::to_string(failures()));
    if (!failures_.empty()) {
        // Appended piece by piece: GCC 12 warns falsely on " " + std::string temporaries
        // (-Wrestrict, GCC bug 105329).
        std::string line = "failures by code:";
        for (const auto& [code, n] : failures_) {
            line += ' ';
            line += std::to_string(code);
            const std::string_view name = status_name(code);
            if (!name.empty()) {
                line += " (";
                line += name;
                line += ')';
            }
            line += ' ';
            line += std::to_string(n);
            line += 'x';
        }
        out.push_back(line);
    }
    if (!limits_.empty()) {
        out.push_back("limits " + limits_ + ": PASS " + std::to_string(passed_) + ", FAIL " +
                      std::to_string(failed_));
    }
    if (count_ > 0) {
        const std::string u = std::string(" ").append(unit());
        out.push_back("minimum " + number(minimum()) + u + ", maximum " + number(maximum()) + u +
                      ", mean " + number(mean()) + u + ", standard deviation " +
                      number(standard_deviation()) + u);
    }
    return out;
}

}  // namespace tavrin::tool
