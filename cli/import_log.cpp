/*
 * Parses a measure log into run sections, turns the rows of a section into reading messages and
 * stores them with the run in one put and commit. The place of a row in its section gives the
 * reading its seq, so rows that are no reading are kept while parsing and dropped when the batch
 * is built. Every section must name its run, station and meter before the database is opened, so a
 * log that fails this check changes nothing. After that the sections stand alone: when one fails,
 * those before it stay committed.
 */
#include "import_log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "messages.h"
#include "store.h"

namespace tavrin::tool {
namespace {

// One run's section of a measure log: its header's facts and its rows, in order (seq 1, 2, ...).
struct LogSection {
    long first_line = 0;  // the line number of its first header line
    fleet::RunMessage run;
    std::vector<std::vector<std::string>> rows;  // an empty row: a line that is not a reading
    bool ended = false;                          // a closing line came ("# readings: ...")
    bool interrupted = false;
};

std::vector<std::string> split_fields(const std::string& line) {
    // Starting with one empty field keeps empty columns in place: "a,,b" gives "a", "" and "b",
    // and a trailing comma gives a last empty field. Quotes have no special meaning.
    std::vector<std::string> fields(1);
    for (const char c : line) {
        if (c == ',') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// "2026-12-30T14:26:43.834+01:00" as utc_time() writes it; nullopt for another text.
std::optional<std::string> utc_of_local(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, oh = 0, om = 0;
    char sign = 0;
    int used = 0;
    // %n is not counted among the ten conversions. It stores how many characters were read, so
    // text after the offset is refused: the example above has 29 characters, and one more would
    // leave used at 29 against a size of 30.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c%2d:%2d%n", &y, &mo, &d, &h, &mi,
                    &s, &ms, &sign, &oh, &om, &used) != 10 ||
        static_cast<std::size_t>(used) != text.size() || (sign != '+' && sign != '-')) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day day{year{y}, month{static_cast<unsigned>(mo)},
                             std::chrono::day{static_cast<unsigned>(d)}};
    // Refuses days the calendar does not have, such as 30 February, before they are turned into a
    // time point.
    if (!day.ok()) return std::nullopt;
    const minutes offset = hours{oh} + minutes{om};
    // Local time less its offset is UTC: 14:26:43.834+01:00 becomes 13:26:43.834, while with
    // -01:00 the hour is added and gives 15:26:43.834.
    const auto when = sys_days{day} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms} -
                      (sign == '+' ? offset : -offset);
    return fleet::utc_time(time_point_cast<system_clock::duration>(when));
}

// A row as the reading with its seq; nullopt for a row that is not one.
std::optional<fleet::ReadingMessage> reading_of(const LogSection& section,
                                                const std::vector<std::string>& row, long seq) {
    // The empty row that stands for a cut line stops here too, so the indexes 0 to 5 below are
    // valid.
    if (row.size() != 6) return std::nullopt;
    fleet::ReadingMessage r;
    r.station = section.run.station;
    r.meter = section.run.meter;
    r.group = section.run.group;
    r.address = section.run.address;
    r.run = section.run.run;
    r.seq = seq;
    const auto time = utc_of_local(row[0]);
    char* end = nullptr;
    r.status = static_cast<int>(std::strtol(row[3].c_str(), &end, 10));
    // strtol takes an empty text as 0 and leaves end on its terminator, so the empty status needs
    // a test of its own.
    if (!time || row[3].empty() || *end != '\0') return std::nullopt;
    r.time = *time;
    // A row without a value is still a reading: its status, source and verdict are kept, and value
    // and unit stay unset.
    if (!row[1].empty()) {
        r.value = std::strtod(row[1].c_str(), &end);
        // A unit the collector would refuse is no reading here either.
        if (*end != '\0' || !fleet::ohms_per_unit(row[2])) return std::nullopt;
        r.unit = row[2];
    }
    // The log holds the status number alone; the name is looked up from it.
    r.status_name = std::string(status_name(r.status));
    r.source = row[4];
    r.verdict = row[5];
    return r;
}

// The header line's fact into the section (the lines a run section begins with).
void read_header(const std::string& line, LogSection& section) {
    // Gives the text after "# key: ". The colon belongs to the prefix, so "meter" does not match a
    // "# meter name: " line.
    const auto value = [&](const char* key) -> std::optional<std::string> {
        const std::string prefix = std::string("# ") + key + ": ";
        if (!line.starts_with(prefix)) return std::nullopt;
        return line.substr(prefix.size());
    };
    if (auto v = value("run")) section.run.run = *v;
    if (auto v = value("station")) section.run.station = *v;
    if (auto v = value("meter name")) section.run.meter = *v;
    if (auto v = value("meter")) section.run.where = *v;
    if (auto v = value("limits")) section.run.limits = *v;
    // A start time that cannot be parsed becomes empty and does not stop the import.
    if (auto v = value("start")) section.run.start = utc_of_local(*v).value_or("");
    if (auto v = value("line")) {
        section.run.line = *v;
        // The addresses stand inside the line settings: "group address 2, device address 5" gives
        // 2 and 5. Without that text both keep their initial values.
        const auto at = v->find("group address ");
        if (at != std::string::npos) {
            std::sscanf(v->c_str() + at, "group address %d, device address %d", &section.run.group,
                        &section.run.address);
        }
    }
}

// The log's run sections; false and a sentence when it cannot be read.
bool read_sections(const std::string& path, std::vector<LogSection>* sections, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    long number = 0;
    bool in_rows = false;
    // getline also returns a last line that has no line end, but then sets eof; the row branch
    // below tells a cut row by that.
    while (std::getline(in, line)) {
        ++number;
        // A log may hold several runs one after another. This line begins the next section and
        // goes back to reading header facts; lines before the first such line are skipped.
        if (line.starts_with("# tavrin ")) {
            sections->push_back({number, {}, {}, false, false});
            in_rows = false;
        } else if (sections->empty()) {
            continue;
        } else if (line == "time,value,unit,status,source,verdict") {
            in_rows = true;
        } else if (line.starts_with("#")) {
            LogSection& section = sections->back();
            // The closing lines count after the column line; before it, a line that starts with #
            // is a header fact.
            if (in_rows && line.starts_with("# readings: ")) section.ended = true;
            if (in_rows && line.starts_with("# interrupted")) section.interrupted = true;
            if (!in_rows) read_header(line, section);
        } else if (in_rows) {
            // A last line cut short (the station killed while writing it) stays a row that is
            // not a reading: its place still holds its seq.
            sections->back().rows.push_back(in.eof() ? std::vector<std::string>{}
                                                     : split_fields(line));
        }
    }
    // The normal end of the file sets eof and fail but not bad, so this tells a read error from
    // the end.
    if (in.bad()) *error = "cannot read " + path;
    return !in.bad();
}

// The section's run with its end: what the log holds is all the station took.
fleet::RunMessage run_with_end(const LogSection& section,
                               const std::vector<fleet::BatchMessage>& readings) {
    // Expects a batch of readings alone: the run message must not be in it yet, or the std::get
    // below could throw.
    fleet::RunMessage run = section.run;
    // Counts rows, not accepted readings: with 5 rows of which one is cut, the run says 5 while
    // the batch holds 4, so the lost reading still shows.
    run.readings = static_cast<std::int64_t>(section.rows.size());
    // Complete takes both a closing line and no line saying it was interrupted; a log that just
    // stops counts as interrupted.
    run.ended = section.ended && !section.interrupted ? "complete" : "interrupted";
    // Without a single reading the run ends when it started.
    run.end = run.start;
    if (!readings.empty()) {
        const auto& last = std::get<fleet::ReadingMessage>(readings.back());
        run.end = last.time;
        if (run.source.empty()) run.source = last.source;
    }
    return run;
}

// One section in one transaction; what became of its rows on stdout.
bool import_section(fleet::ReadingStore& store, const std::string& path,
                    const LogSection& section) {
    std::vector<fleet::BatchMessage> batch;
    long not_readings = 0;
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
        // The seq comes from the row's index and not from the batch: if the second of three rows
        // is bad, the readings get seq 1 and 3.
        auto reading = reading_of(section, section.rows[i], static_cast<long>(i) + 1);
        if (reading) {
            batch.emplace_back(std::move(*reading));
        } else {
            ++not_readings;
        }
    }
    fleet::RunHoldings before;
    std::string error;
    // Asked before the put, because the answer decides whether the log's end goes into the batch.
    if (!store.holdings(section.run.run, &before, &error)) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return false;
    }
    // The run's own end, when it came, stands; else the log's end is the run's.
    if (!before.ended) batch.insert(batch.begin(), run_with_end(section, batch));
    std::vector<fleet::PutOutcome> outcomes;
    if (!store.put(batch, &outcomes, &error) || !store.commit(&error)) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return false;
    }
    long stored = 0, there = 0, other = 0;
    // When the run message was put in front, outcome 0 belongs to it and is no reading: a run with
    // 3 readings gives 4 outcomes, and counting starts at 1.
    for (std::size_t i = before.ended ? 0 : 1; i < outcomes.size(); ++i) {
        using Kind = fleet::PutOutcome::Kind;
        switch (outcomes[i].kind) {
            case Kind::kStored:
                ++stored;
                break;
            // A conflict is reported together with the duplicates, as dropped.
            case Kind::kDuplicate:
            case Kind::kConflict:
                ++there;
                break;
            case Kind::kAnotherOwner:
            case Kind::kRefused:
                ++other;
                break;
        }
    }
    std::printf("%s: run %s of %s/%s: %ld readings stored, %ld dropped (stored already)",
                path.c_str(), section.run.run.c_str(), section.run.station.c_str(),
                section.run.meter.c_str(), stored, there);
    if (not_readings > 0) std::printf(", %ld rows that are no reading", not_readings);
    if (other > 0) std::printf(", %ld left out (another station's run, or refused)", other);
    std::printf("\n");
    // The commit is done by now: a failed flush loses the report, not the readings, but it still
    // ends the import with status 1.
    return std::fflush(stdout) == 0;
}

}  // namespace

int import_log(const std::string& db, const fleet::StoreAccess& access, const std::string& path) {
    std::vector<LogSection> sections;
    std::string error;
    if (!read_sections(path, &sections, &error)) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    // A loop of its own ahead of the import, so that a nameless run late in the log is found
    // before an earlier one is stored.
    for (const LogSection& section : sections) {
        if (section.run.run.empty() || section.run.station.empty() || section.run.meter.empty()) {
            std::fprintf(stderr,
                         "tavrin: %s: the run at line %ld names no run id, station and meter "
                         "name (it was not measured with --publish): nothing imported\n",
                         path.c_str(), section.first_line);
            return 1;
        }
    }
    if (sections.empty()) {
        std::fprintf(stderr, "tavrin: %s holds no run of tavrin measure: nothing imported\n",
                     path.c_str());
        return 1;
    }
    auto store = fleet::open_store(db, fleet::StoreUse::kCollect, &error, access);
    if (!store) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    // Stops at the first section that fails. The log can be imported again: readings already
    // stored are then counted as dropped.
    for (const LogSection& section : sections) {
        if (!import_section(*store, path, section)) return 1;
    }
    return 0;
}

}  // namespace tavrin::tool
