// collect --summary's arithmetic and table, alike for every backend: the cells a backend's query
// returns combined per station, meter and limits (Chan's parallel formula for the spread), the
// yield and the capability against the run's limits. Nothing here needs a database.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"

namespace tavrin::fleet {

// A run's limits as a band in ohms; a side not given is open.
struct LimitsBand {
    std::optional<double> low;
    std::optional<double> high;
};
// The band of a limits text ("10m:20m"); nullopt for a text that is no band.
using LimitsReader = std::function<std::optional<LimitsBand>(const std::string& text)>;

// One station, meter and limits text: the cells of its readings combined.
struct SummaryRow {
    std::string station;
    std::string meter;
    std::string limits;
    std::int64_t readings = 0;
    std::int64_t failed = 0;                                   // status other than 0
    std::vector<std::pair<int, std::int64_t>> failed_by_code;  // (status, readings), by status
    std::int64_t pass = 0;
    std::int64_t fail = 0;  // the FAIL verdicts, failed readings among them
    std::int64_t good = 0;  // the readings of the spread (SummaryCell::good)
    double mean_ohm = 0.0;
    double m2_ohm = 0.0;
    std::string last_seen;
    std::optional<double> last_value;
    std::string last_unit;

    // PASS / (PASS + FAIL); nullopt without verdicts.
    std::optional<double> yield() const;
    // The sample standard deviation in ohms (n - 1); nullopt below two good readings.
    std::optional<double> standard_deviation() const;
};

// The process capability of a row against its band: Cp needs both sides, Cpk one; nullopt where
// there is no spread (below two good readings, or none at all).
struct Capability {
    std::optional<double> cp;
    std::optional<double> cpk;
};
Capability capability(const SummaryRow& row, const LimitsBand& band);

// The cells combined into rows, by station, meter and limits text.
std::vector<SummaryRow> summarise(std::vector<SummaryCell> cells);

// collect --summary's table: a heading, then one line per row; Cp and Cpk from the band that
// read_limits gives for the row's limits text ("-" without one).
std::vector<std::string> summary_lines(const std::vector<SummaryRow>& rows,
                                       const LimitsReader& read_limits);

// --since: "30m", "1h", "2d" (minutes, hours, days before now), a date YYYY-MM-DD (its local
// midnight) or an RFC 3339 time, as a SummaryQuery::since. nullopt and a sentence in *error for
// another text.
std::optional<std::string> since_time(std::string_view text,
                                      std::chrono::system_clock::time_point now,
                                      std::string* error);

// --keep: "90d", "12h"; nullopt and a sentence in *error for another text, or for none at all.
std::optional<std::chrono::seconds> keep_duration(std::string_view text, std::string* error);

}  // namespace tavrin::fleet
