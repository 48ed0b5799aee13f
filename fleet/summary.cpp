/*
 * Turns the cells a backend's query returns into table text and parses the two time arguments of
 * the command line. summarise groups cells by station, meter and limits, and add_cell folds each
 * one into its row's counts, running mean and sum of squared deviations. summary_lines then
 * derives yield, deviation and capability from those running figures and hands plain strings to
 * table_lines, which only aligns them. since_time and keep_duration stand apart from that path and
 * share the count-and-unit parser. Nothing is kept between calls.
 */
#include "summary.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <tuple>

namespace tavrin::fleet {
namespace {

std::string number7(double value) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.7g", value);
    return text.data();
}

// Both an absent and a non-finite value print as "-". The format must consume exactly one double,
// since it goes straight to snprintf.
std::string fixed(const std::optional<double>& value, const char* format) {
    if (!value || !std::isfinite(*value)) return "-";
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), format, *value);
    return text.data();
}

// "300: 2, 305: 1", or "-" for none.
std::string by_code(const SummaryRow& row) {
    std::string text;
    for (const auto& [code, readings] : row.failed_by_code) {
        if (!text.empty()) text += ", ";
        text += std::to_string(code);
        text += ": ";
        text += std::to_string(readings);
    }
    return text.empty() ? "-" : text;
}

// Chan's parallel formula: the spread of the cell's good readings added to the row's.
void add_spread(SummaryRow& row, const SummaryCell& cell) {
    // Without this return, an empty cell meeting an empty row would divide 0 by 0 and turn the
    // mean into NaN for good.
    if (cell.good == 0) return;
    const auto n_a = static_cast<double>(row.good);
    const auto n_b = static_cast<double>(cell.good);
    const double n = n_a + n_b;
    // The delta has to be taken before the mean moves, because the squared term needs the distance
    // between the two old means. Example: a row of 9 and 11 (good 2, mean 10, m2 2) meets a cell
    // holding 13 (good 1, mean 13, m2 0). The delta is 3, the mean becomes 10 + 3 * 1 / 3 = 11 and
    // m2 becomes 2 + 9 * 2 * 1 / 3 = 8.
    const double delta = cell.mean_ohm - row.mean_ohm;
    row.mean_ohm += delta * n_b / n;
    row.m2_ohm += cell.m2_ohm + delta * delta * n_a * n_b / n;
    row.good += cell.good;
}

void add_cell(SummaryRow& row, const SummaryCell& cell) {
    row.readings += cell.readings;
    if (cell.status != 0) {
        row.failed += cell.readings;
        // One status can come in several cells of a row, for instance with different verdicts, so
        // an existing entry is added to: 300 with 2 readings and 300 with 1 give a single entry of
        // 3.
        auto it = std::find_if(row.failed_by_code.begin(), row.failed_by_code.end(),
                               [&](const auto& code) { return code.first == cell.status; });
        if (it == row.failed_by_code.end())
            it = row.failed_by_code.insert(row.failed_by_code.end(), {cell.status, 0});
        it->second += cell.readings;
    }
    // Verdicts are counted whatever the status, and a verdict other than these two counts in
    // neither, so pass + fail can be less than readings.
    if (cell.verdict == "PASS") row.pass += cell.readings;
    if (cell.verdict == "FAIL") row.fail += cell.readings;
    add_spread(row, cell);
    // The times are compared as text, which gives the latest one only while they all share one
    // fixed-width format and time zone.
    row.last_seen = std::max(row.last_seen, cell.last_seen);
}

}  // namespace

std::optional<double> SummaryRow::yield() const {
    // Readings without a verdict don't lower the yield: 9 PASS, 1 FAIL and 5 unjudged give 0.9.
    if (pass + fail == 0) return std::nullopt;
    return static_cast<double>(pass) / static_cast<double>(pass + fail);
}

std::optional<double> SummaryRow::standard_deviation() const {
    if (good < 2) return std::nullopt;
    // Rounding can leave a sum of squares slightly below zero, and the clamp keeps sqrt from
    // returning NaN. With m2 8 over 3 readings the result is sqrt(8 / 2) = 2.
    return std::sqrt(std::max(m2_ohm, 0.0) / static_cast<double>(good - 1));
}

Capability capability(const SummaryRow& row, const LimitsBand& band) {
    Capability result;
    const std::optional<double> sd = row.standard_deviation();
    // A zero deviation would make both indices infinite, so they stay unset. Past this line at
    // least one side of the band exists, which is what lets nearest be dereferenced below.
    if (!sd || *sd <= 0.0 || (!band.low && !band.high)) return result;
    if (band.low && band.high) result.cp = (*band.high - *band.low) / (6.0 * *sd);
    std::optional<double> nearest;
    if (band.high) nearest = *band.high - row.mean_ohm;
    // With no high side, infinity loses to the distance from the low one. Example: band 10 to 20,
    // mean 14, deviation 1 gives distances 6 and 4, so Cpk is 4 / 3 = 1.33 while Cp is 10 / 6 =
    // 1.67. A mean outside the band makes Cpk negative.
    if (band.low) nearest = std::min(nearest.value_or(INFINITY), row.mean_ohm - *band.low);
    result.cpk = *nearest / (3.0 * *sd);
    return result;
}

std::vector<SummaryRow> summarise(std::vector<SummaryCell> cells) {
    // The same cells in any order give the same rows (the last value of equal times included).
    std::sort(cells.begin(), cells.end(), [](const SummaryCell& a, const SummaryCell& b) {
        return std::tie(a.station, a.meter, a.limits, a.status, a.verdict, a.last_seen,
                        a.last_value, a.readings) < std::tie(b.station, b.meter, b.limits,
                                                              b.status, b.verdict, b.last_seen,
                                                              b.last_value, b.readings);
    });
    std::map<std::tuple<std::string, std::string, std::string>, SummaryRow> rows;
    // Kept apart from the row's last_seen, which cells without a value advance too. If a value
    // came at 08:00 and a failure at 09:00, the row shows 09:00 as last seen and still the 08:00
    // value.
    std::map<std::tuple<std::string, std::string, std::string>, std::string> last_value_time;
    for (const SummaryCell& cell : cells) {
        const auto key = std::tuple(cell.station, cell.meter, cell.limits);
        SummaryRow& row = rows[key];
        row.station = cell.station;
        row.meter = cell.meter;
        row.limits = cell.limits;
        add_cell(row, cell);
        // A cell's readings with a value are of status 0: its last value is of its last time.
        std::string& latest = last_value_time[key];
        // On equal times the cell later in the sort order wins, hence >= and the full sort above.
        if (cell.last_value && (!row.last_value || cell.last_seen >= latest)) {
            row.last_value = cell.last_value;
            row.last_unit = cell.last_unit;
            latest = cell.last_seen;
        }
    }
    std::vector<SummaryRow> result;
    for (auto& [key, row] : rows) {
        std::sort(row.failed_by_code.begin(), row.failed_by_code.end());
        // Rows leave in the map's key order: station, then meter, then limits.
        result.push_back(std::move(row));
    }
    return result;
}

std::vector<std::string> summary_lines(const std::vector<SummaryRow>& rows,
                                       const LimitsReader& read_limits) {
    std::vector<std::vector<std::string>> table{
        {"station", "meter", "limits", "readings", "failed", "by code", "PASS", "FAIL", "yield",
         "mean ohm", "sd ohm", "Cp", "Cpk", "last value", "last seen"}};
    for (const SummaryRow& row : rows) {
        // A fresh Capability per row, so a row whose limits are empty or unreadable prints "-" and
        // not the previous row's figures.
        Capability cap;
        if (!row.limits.empty()) {
            if (const std::optional<LimitsBand> band = read_limits(row.limits))
                cap = capability(row, *band);
        }
        const std::optional<double> yield = row.yield();
        std::string last_value = "-";
        if (row.last_value) {
            last_value = number7(*row.last_value);
            last_value += ' ';
            last_value += row.last_unit;
        }
        // The cells must follow the order of the heading above, as table_lines pairs them by
        // position alone. The mean prints only with good readings, because its 0.0 is otherwise
        // just the starting value.
        table.push_back({row.station, row.meter, row.limits.empty() ? "-" : row.limits,
                         std::to_string(row.readings), std::to_string(row.failed), by_code(row),
                         std::to_string(row.pass), std::to_string(row.fail),
                         yield ? fixed(*yield * 100.0, "%.1f%%") : "-",
                         row.good > 0 ? number7(row.mean_ohm) : "-",
                         row.standard_deviation() ? number7(*row.standard_deviation()) : "-",
                         fixed(cap.cp, "%.2f"), fixed(cap.cpk, "%.2f"), last_value,
                         row.last_seen});
    }
    return table_lines(table);
}

namespace {

// A whole number and one of the units' letters after it: "90d" -> 90 and 'd'.
bool count_and_unit(std::string_view text, std::string_view units, long* count, char* unit) {
    if (text.size() < 2 || units.find(text.back()) == std::string_view::npos) return false;
    const std::string_view digits = text.substr(0, text.size() - 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *count);
    *unit = text.back();
    // The whole text before the unit must be consumed, so "1.5h" fails at the dot. A minus sign
    // does parse, and the test for a positive count rejects it. A number too large for long fails
    // through ec.
    return ec == std::errc() && end == digits.data() + digits.size() && *count > 0 &&
           *count <= 100000;
}

std::chrono::seconds unit_seconds(char unit) {
    // A letter other than m or h counts as a day, so callers must limit the units first. A day is
    // a flat 86400 seconds, even across a clock change.
    return std::chrono::seconds(unit == 'm' ? 60 : unit == 'h' ? 3600 : 86400);
}

// YYYY-MM-DD: its local midnight, as a stored time.
std::optional<std::string> local_midnight(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Needed ahead of mktime, which would quietly roll an impossible date such as 30 February into
    // March. The UTC result itself is not used.
    const auto utc = stored_time(std::string(text) + "T00:00:00Z");  // a real date
    if (!utc) return std::nullopt;
    std::tm tm{};
    tm.tm_year = std::stoi(std::string(text.substr(0, 4))) - 1900;
    tm.tm_mon = std::stoi(std::string(text.substr(5, 2))) - 1;
    tm.tm_mday = std::stoi(std::string(text.substr(8, 2)));
    // Lets the C library decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return utc_time(std::chrono::system_clock::from_time_t(when));
}

}  // namespace

std::optional<std::string> since_time(std::string_view text,
                                      std::chrono::system_clock::time_point now,
                                      std::string* error) {
    long count = 0;
    char unit = 0;
    // The forms are tried from the shortest to the full time, and *error is written only once all
    // three have failed.
    if (count_and_unit(text, "mhd", &count, &unit))
        return utc_time(now - count * unit_seconds(unit));
    if (auto midnight = local_midnight(text)) return midnight;
    if (auto time = stored_time(text)) return time;
    *error = "--since ";
    *error += text;
    *error += ": give 30m, 1h, 2d (before now), a date YYYY-MM-DD or an RFC 3339 time "
              "(2026-12-30T08:00:00Z)";
    return std::nullopt;
}

std::optional<std::chrono::seconds> keep_duration(std::string_view text, std::string* error) {
    long count = 0;
    char unit = 0;
    // Minutes are left out of the units here, so "30m" is refused, while "12h" gives 43200
    // seconds. Empty text fails the parser's length test and ends in the error too.
    if (count_and_unit(text, "hd", &count, &unit)) return count * unit_seconds(unit);
    *error = "--keep ";
    *error += text;
    *error += ": give the age of the readings to keep in days or hours (90d, 12h)";
    return std::nullopt;
}

std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // Rows may differ in length; the widths grow to the longest one.
        if (widths.size() < row.size()) widths.resize(row.size());
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column width plus a gap of two: "A1" under "station" gets 7 - 2 + 2 = 7
            // spaces. The last cell gets none, so padding adds no trailing blanks. Widths count
            // bytes, not displayed characters.
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tavrin::fleet
