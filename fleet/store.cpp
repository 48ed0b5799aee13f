/*
 * Routes a --db value to a backend by its leading scheme and holds the bookkeeping that does not
 * depend on the database. For a run's holdings a backend calls add_extent(), appends the holes
 * between stored seqs in ascending order, then calls finish_holdings(). The resulting RunHoldings
 * feeds both the confirmation message and the text tables. Nothing here keeps state between calls.
 */
#include "store.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "store_backend.h"

namespace tavrin::fleet {
namespace {

// The backends by the scheme that begins the --db value, written here in lower case (a scheme
// matches in any letter case). A value that begins with none of them is an SQLite database file,
// as --db has always taken it.
struct StoreScheme {
    const char* prefix;
    StoreOpener open;
};
constexpr std::array<StoreScheme, 3> kSchemes{{
    {"file:", open_sqlite_store},  // SQLite's own URI filenames
    {"postgresql://", open_postgres_store},
    {"postgres://", open_postgres_store},
}};
constexpr StoreOpener kPlainNameStore = open_sqlite_store;

bool has_scheme(std::string_view name, std::string_view scheme) {
    if (name.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = name[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != scheme[i]) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<ReadingStore> open_store(const std::string& db, StoreUse use, std::string* error,
                                         const StoreAccess& access) {
    for (const StoreScheme& scheme : kSchemes) {
        if (has_scheme(db, scheme.prefix)) return scheme.open(db, use, access, error);
    }
    return kPlainNameStore(db, use, access, error);
}

// Repeats the server prefixes of kSchemes, so a new server scheme has to be added in both places.
bool is_server_store(const std::string& db) {
    return has_scheme(db, "postgresql://") || has_scheme(db, "postgres://");
}

void add_extent(std::int64_t from, std::int64_t above, std::int64_t lowest, std::int64_t highest,
                RunHoldings* holdings) {
    holdings->stored = from + above;
    // Seqs 1..from are known stored, so there is no hole at the start; a gap right after from is
    // left to the backend's own holes.
    if (from > 0) lowest = 1;
    holdings->highest = above > 0 ? highest : from;
    if (lowest > 1) holdings->missing.push_back({1, lowest - 1});
}

// With seqs 3, 4 and 6 stored from 0, missing arrives as 1..2, 5; an end count of 8 adds 7..8, and
// through becomes 0. An open run has readings 0 and so gets no tail.
void finish_holdings(RunHoldings* holdings) {
    // With nothing stored the tail below already covers 1..readings, so an earlier range would
    // overlap it.
    if (holdings->stored == 0) holdings->missing.clear();
    const std::int64_t after = holdings->highest + 1;
    if (holdings->readings >= after) holdings->missing.push_back({after, holdings->readings});
    // Relies on ascending ranges: the first one must be the lowest hole.
    holdings->through =
        holdings->missing.empty() ? holdings->highest : holdings->missing.front().first - 1;
}

StoredMessage stored_message(const RunHoldings& run, const std::string& time) {
    StoredMessage message;
    message.run = run.run;
    message.stored = run.stored;
    message.through = run.through;
    message.readings = run.readings;
    message.time = time;
    // Only the list is cut; stored and through still describe the whole run.
    const std::size_t listed = std::min(run.missing.size(), kMostMissingRanges);
    message.missing.assign(run.missing.begin(), run.missing.begin() + static_cast<long>(listed));
    return message;
}

std::string later_schema_error(const std::string& db, std::int64_t version) {
    std::string text = db;
    text += " has schema version ";
    text += std::to_string(version);
    text += ", which a later tavrin made; this one reads up to version ";
    text += std::to_string(kSchemaVersion);
    text += ": use that later tavrin with it";
    return text;
}

// For 3..3, 5..6, 9..9 and most 2 this gives "3, 5..6 and 1 more"; no ranges give "-".
std::string ranges_text(const std::vector<SeqRange>& ranges, std::size_t most) {
    std::string text;
    for (std::size_t i = 0; i < ranges.size() && i < most; ++i) {
        if (!text.empty()) text += ", ";
        text += std::to_string(ranges[i].first);
        if (ranges[i].last != ranges[i].first) text += ".." + std::to_string(ranges[i].last);
    }
    if (ranges.size() > most) text += " and " + std::to_string(ranges.size() - most) + " more";
    return text.empty() ? "-" : text;
}

std::vector<std::string> run_lines(const std::vector<RunHoldings>& runs, std::size_t most_ranges) {
    std::vector<std::vector<std::string>> table{
        {"station", "meter", "run", "stored", "missing", "end"}};
    for (const RunHoldings& run : runs) {
        const std::string end = run.ended ? "ended with " + std::to_string(run.readings)
                                          : "open after seq " + std::to_string(run.highest);
        table.push_back({run.station, run.meter, run.run, std::to_string(run.stored),
                         ranges_text(run.missing, most_ranges), end});
    }
    return table_lines(table);
}

}  // namespace tavrin::fleet
