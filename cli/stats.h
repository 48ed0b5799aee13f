// The summary at the end of a measurement: readings, failures by code, the verdicts against the
// limits, and the spread of the values in one unit.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::tool {

// Ohms per unit of a unit text the driver writes ("mOHM", "OHM", "kOHM"); 0 for anything else.
double ohms_per_unit(std::string_view unit);

class Summary {
  public:
    void add(double value, std::string_view unit);
    void add_failure(int code) { ++failures_[code]; }
    // With --limits: the band as given, and each reading's verdict (a failed reading is FAIL).
    void set_limits(std::string text) { limits_ = std::move(text); }
    void add_verdict(bool pass) { ++(pass ? passed_ : failed_); }
    long limit_failures() const { return failed_; }

    long readings() const { return count_; }
    long failures() const;
    long failures_with(int code) const {
        const auto it = failures_.find(code);
        return it == failures_.end() ? 0 : it->second;
    }
    // The unit most readings came in (the first of equals); "OHM" before any reading.
    std::string unit() const;
    double minimum() const { return min_ / ohms_per_unit(unit()); }
    double maximum() const { return max_ / ohms_per_unit(unit()); }
    double mean() const { return mean_ / ohms_per_unit(unit()); }
    // Sample standard deviation (n - 1); 0 for fewer than two readings.
    double standard_deviation() const;

    // The summary as text lines, without line ends.
    std::vector<std::string> lines() const;

  private:
    long count_ = 0;
    double mean_ = 0.0;  // running mean and squared deviations, in ohms (Welford)
    double m2_ = 0.0;
    double min_ = 0.0;
    double max_ = 0.0;
    std::vector<std::pair<std::string, long>> units_;  // in order of first appearance
    std::map<int, long> failures_;
    std::string limits_;
    long passed_ = 0;
    long failed_ = 0;
};

}  // namespace tavrin::tool
