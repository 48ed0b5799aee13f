// The SQLite backend: one table of runs, one of readings (one row per run and sequence number),
// a WAL journal, one immediate transaction per batch.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "store_backend.h"

namespace tavrin::fleet {
namespace {

constexpr double kOverload = 9.9e37;  // the meter's open circuit or overload: no resistance

constexpr const char* kJournal = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// Schema 2: the columns named as the messages' members, the value in ohms beside the value.
constexpr const char* kSchema = R"sql(
CREATE TABLE runs (
  run TEXT PRIMARY KEY,
  station TEXT NOT NULL,
  meter TEXT NOT NULL,
  "group" INTEGER,
  address INTEGER,
  tool TEXT,
  start TEXT,
  "where" TEXT,
  line TEXT,
  limits TEXT,
  source TEXT,
  "end" TEXT,
  ended TEXT,
  readings INTEGER
);
CREATE TABLE readings (
  run TEXT NOT NULL,
  seq INTEGER NOT NULL,
  station TEXT NOT NULL,
  meter TEXT NOT NULL,
  "group" INTEGER NOT NULL,
  address INTEGER NOT NULL,
  time TEXT NOT NULL,
  value REAL,
  unit TEXT,
  value_ohm REAL,
  status INTEGER NOT NULL,
  status_name TEXT,
  verdict TEXT,
  source TEXT,
  PRIMARY KEY (run, seq)
) WITHOUT ROWID;
CREATE TABLE tavrin_schema (version INTEGER NOT NULL);
INSERT INTO tavrin_schema (version) VALUES (2);
)sql";

// Made on every database of schema 2, a migrated one too.
constexpr const char* kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS readings_station_time ON readings (station, time);
CREATE INDEX IF NOT EXISTS readings_time ON readings (time);
)sql";

// Schema 1 to 2 in the transaction that opens the database: the columns renamed, value_ohm added
// and filled, the times in stored_time()'s form where they are RFC 3339 (others stay as they
// are), the version written.
constexpr const char* kMigrateFrom1 = R"sql(
ALTER TABLE runs RENAME COLUMN grp TO "group";
ALTER TABLE runs RENAME COLUMN location TO "where";
ALTER TABLE readings RENAME COLUMN grp TO "group";
ALTER TABLE readings ADD COLUMN value_ohm REAL;
UPDATE readings SET value_ohm = value * CASE unit WHEN 'mOHM' THEN 1e-3 WHEN 'OHM' THEN 1.0
  WHEN 'kOHM' THEN 1e3 END, time = tavrin_stored_time(time);
UPDATE runs SET start = tavrin_stored_time(start), "end" = tavrin_stored_time("end");
CREATE TABLE tavrin_schema (version INTEGER NOT NULL);
INSERT INTO tavrin_schema (version) VALUES (2);
)sql";

// A schema-1 file read without writing it: views of schema 2 over its tables, in the
// connection's own temporary schema (which a read-only connection may write), found before the
// file's tables of the same names.
constexpr const char* kSchema1Views = R"sql(
CREATE TEMP VIEW readings AS SELECT run, seq, station, meter, grp AS "group", address, time,
  value, unit, value * CASE unit WHEN 'mOHM' THEN 1e-3 WHEN 'OHM' THEN 1.0 WHEN 'kOHM' THEN 1e3
  END AS value_ohm, status, status_name, verdict, source FROM main.readings;
CREATE TEMP VIEW runs AS SELECT run, station, meter, grp AS "group", address, tool, start,
  location AS "where", line, limits, source, "end", ended, readings FROM main.runs;
)sql";

// A run's owner: the station and meter of its first message.
constexpr const char* kRunOwner = "SELECT station, meter FROM runs WHERE run = ?1";

// A run first seen through its readings: the run message may come later, or never.
constexpr const char* kKnownRun =
    "INSERT INTO runs (run, station, meter, \"group\", address) VALUES (?1, ?2, ?3, ?4, ?5)";

// The end message fills in the end; a start message seen again later leaves it. The station and
// meter are the owner's (the owner was checked before).
constexpr const char* kInsertRun = R"sql(
INSERT INTO runs (run, station, meter, "group", address, tool, start, "where", line, limits,
                  source, "end", ended, readings)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT (run) DO UPDATE SET
  "group" = excluded."group", address = excluded.address, tool = excluded.tool,
  start = excluded.start, "where" = excluded."where", line = excluded.line,
  limits = excluded.limits, source = excluded.source, "end" = COALESCE(excluded."end", runs."end"),
  ended = COALESCE(excluded.ended, runs.ended),
  readings = COALESCE(excluded.readings, runs.readings)
)sql";

// Only a reading new by run and seq goes in; a NOT NULL failure is an error, never ignored.
constexpr const char* kInsertReading =
    "INSERT INTO readings (run, seq, station, meter, \"group\", address, time, value, unit, "
    "status, status_name, verdict, source, value_ohm) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT (run, seq) DO NOTHING";

// 1 when the stored reading of the run and seq is the same as the one bound.
constexpr const char* kSameReading =
    "SELECT station IS ?3 AND meter IS ?4 AND \"group\" IS ?5 AND address IS ?6 AND time IS ?7 AND "
    "value IS ?8 AND unit IS ?9 AND status IS ?10 AND status_name IS ?11 AND verdict IS ?12 AND "
    "source IS ?13 FROM readings WHERE run = ?1 AND seq = ?2";

// The summary's cells kept as the readings come: one row per run, hour (the time's first 13
// characters, "2026-12-30T07"), status and verdict ('' without), with Welford's mean and squared
// deviations of its good readings in ohms, and its latest reading (by time, then seq) with its
// value when the status is 0. The summary reads these rows instead of the readings, but for the
// part of the first hour of a --since window.
constexpr const char* kCellsTable = R"sql(
CREATE TABLE reading_cells (
  run TEXT NOT NULL,
  hour TEXT NOT NULL,
  status INTEGER NOT NULL,
  verdict TEXT NOT NULL,
  station TEXT NOT NULL,
  meter TEXT NOT NULL,
  readings INTEGER NOT NULL,
  good INTEGER NOT NULL,
  mean_ohm REAL NOT NULL,
  m2_ohm REAL NOT NULL,
  last_time TEXT NOT NULL,
  last_seq INTEGER NOT NULL,
  last_value REAL,
  last_unit TEXT,
  PRIMARY KEY (run, hour, status, verdict)
) WITHOUT ROWID;
)sql";

// The readings with x, the value in ohms of a good reading (status 0, not the overload), and
// v0, the value of a reading of status 0.
#define TAVRIN_READINGS_X                                                                      \
    "(SELECT run, seq, station, meter, status, COALESCE(verdict, '') AS verdict, time, unit, " \
    "CASE WHEN status = 0 AND ABS(value) < 9.9e37 THEN value_ohm END AS x, "                   \
    "CASE WHEN status = 0 THEN value END AS v0 FROM readings)"

// The cells of some runs made again from their readings (after a prune, or a migration).
constexpr const char* kRebuildCells =
    "INSERT INTO reading_cells (run, hour, status, verdict, station, meter, readings, good, "
    "mean_ohm, m2_ohm, last_time, last_seq, last_value, last_unit) SELECT run, "
    "substr(time, 1, 13), status, verdict, station, "
    "meter, COUNT(*), COUNT(x), tavrin_mean(x), tavrin_m2(x), MAX(time), "
    "tavrin_last_seq(time, seq, seq), tavrin_last_value(time, seq, v0), "
    "tavrin_last_unit(time, seq, v0, unit) FROM " TAVRIN_READINGS_X
    " WHERE run IN (SELECT run FROM temp.touched_runs) GROUP BY run, substr(time, 1, 13), "
    "status, verdict";

// One reading added to its cell: ?6 is 1 for a good reading, ?7 its value in ohms (else 0).
constexpr const char* kAddToCell = R"sql(
INSERT INTO reading_cells (run, hour, status, verdict, station, meter, readings, good, mean_ohm,
                           m2_ohm, last_time, last_seq, last_value, last_unit)
VALUES (?1, substr(?8, 1, 13), ?2, ?3, ?4, ?5, 1, ?6, ?7, 0, ?8, ?9, ?10, ?11)
ON CONFLICT (run, hour, status, verdict) DO UPDATE SET
  readings = readings + 1,
  good = good + excluded.good,
  mean_ohm = CASE WHEN excluded.good = 0 THEN mean_ohm
                  ELSE mean_ohm + (excluded.mean_ohm - mean_ohm) / (good + 1) END,
  m2_ohm = CASE WHEN excluded.good = 0 THEN m2_ohm
                ELSE m2_ohm + (excluded.mean_ohm - mean_ohm) *
                     (excluded.mean_ohm - mean_ohm - (excluded.mean_ohm - mean_ohm) / (good + 1))
           END,
  last_value = CASE WHEN (excluded.last_time, excluded.last_seq) > (last_time, last_seq)
                    THEN excluded.last_value ELSE last_value END,
  last_unit = CASE WHEN (excluded.last_time, excluded.last_seq) > (last_time, last_seq)
                   THEN excluded.last_unit ELSE last_unit END,
  last_seq = CASE WHEN (excluded.last_time, excluded.last_seq) > (last_time, last_seq)
                  THEN excluded.last_seq ELSE last_seq END,
  last_time = MAX(last_time, excluded.last_time)
)sql";

// The summary's cells from the kept ones, and from the readings (the first hour of a --since
// window, or a schema-1 file read as it is); the filters are added at the end, before GROUP BY.
constexpr const char* kKeptCells =
    "SELECT c.station, c.meter, COALESCE(r.limits, ''), c.status, c.verdict, c.readings, "
    "c.good, c.mean_ohm, c.m2_ohm, c.last_time, c.last_value, c.last_unit FROM reading_cells "
    "AS c JOIN runs AS r ON r.run = c.run WHERE 1";
constexpr const char* kReadingCells =
    "SELECT g.station, g.meter, COALESCE(r.limits, ''), g.status, g.verdict, COUNT(*), "
    "COUNT(x), tavrin_mean(x), tavrin_m2(x), MAX(g.time), tavrin_last_value(g.time, g.seq, "
    "g.v0), tavrin_last_unit(g.time, g.seq, g.v0, g.unit) FROM " TAVRIN_READINGS_X
    " AS g JOIN runs AS r ON r.run = g.run WHERE 1";
// +g.run: a window of time goes through the time index, never a scan in run order to save the
// grouping's sort.
constexpr const char* kReadingCellsGroup = " GROUP BY +g.run, g.status, g.verdict";

#undef TAVRIN_READINGS_X

// A prune: the runs it touches noted, their old readings removed, their cells made again, then
// the ended runs left without readings removed.
constexpr const char* kPruneSteps[] = {
    "CREATE TEMP TABLE IF NOT EXISTS touched_runs (run TEXT PRIMARY KEY)",
    "DELETE FROM temp.touched_runs",
    "INSERT INTO temp.touched_runs SELECT DISTINCT run FROM readings WHERE time < ?1",
    "DELETE FROM readings WHERE time < ?1",
    "DELETE FROM reading_cells WHERE run IN (SELECT run FROM temp.touched_runs)",
    kRebuildCells,
};
constexpr std::size_t kPruneDeletesReadings = 3;  // the step whose changes are the readings
constexpr const char* kPruneRuns =
    "DELETE FROM runs WHERE ended IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM readings WHERE readings.run = runs.run)";

// A run's owner, end and the extent of its readings.
// A run's owner and end.
constexpr const char* kRunRow =
    "SELECT station, meter, ended IS NOT NULL, COALESCE(readings, 0) FROM runs WHERE run = ?1";
// The extent of a run's readings above ?2 (every seq up to it is known stored).
constexpr const char* kRunExtent =
    "SELECT COUNT(*), COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM readings "
    "WHERE run = ?1 AND seq > ?2";
// The holes between a run's stored seqs from ?2 on, in order: FIRST, LAST of each.
constexpr const char* kRunHoles =
    "SELECT seq + 1, next - 1 FROM (SELECT seq, LEAD(seq) OVER (ORDER BY seq) AS next "
    "FROM readings WHERE run = ?1 AND seq >= ?2) WHERE next > seq + 1 ORDER BY seq";
// The runs whose end has not come, or that have fewer readings than their end counted.
constexpr const char* kUnfinishedRuns =
    "SELECT run FROM runs AS r WHERE r.ended IS NULL OR "
    "(SELECT COUNT(*) FROM readings WHERE run = r.run) < r.readings ORDER BY run";
// The same from the kept cells.
constexpr const char* kUnfinishedRunsOfCells =
    "SELECT run FROM runs AS r WHERE r.ended IS NULL OR "
    "(SELECT COALESCE(SUM(readings), 0) FROM reading_cells WHERE run = r.run) < r.readings "
    "ORDER BY run";

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(statement, index);
    } else {
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
}

// The reading as ?1..?13 of kInsertReading and kSameReading.
void bind_reading(sqlite3_stmt* statement, const ReadingMessage& r) {
    bind_text(statement, 1, r.run);
    sqlite3_bind_int64(statement, 2, r.seq);
    bind_text(statement, 3, r.station);
    bind_text(statement, 4, r.meter);
    sqlite3_bind_int(statement, 5, r.group);
    sqlite3_bind_int(statement, 6, r.address);
    bind_text(statement, 7, r.time);
    if (r.value) sqlite3_bind_double(statement, 8, *r.value);
    bind_text(statement, 9, r.unit);
    sqlite3_bind_int(statement, 10, r.status);
    bind_text(statement, 11, r.status_name);
    bind_text(statement, 12, r.verdict);
    bind_text(statement, 13, r.source);
    if (const auto ohms = value_ohm(r.value, r.unit)) sqlite3_bind_double(statement, 14, *ohms);
}

std::string column_text(sqlite3_stmt* statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement, index);
    return text != nullptr ? reinterpret_cast<const char*>(text) : std::string();
}

// Steps a statement that returns no rows and resets it; SQLITE_DONE or the error.
int run_once(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
}

// A failure of the one row, not of the database: the row is left out, the batch goes on.
bool is_row_refusal(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CONSTRAINT || primary == SQLITE_TOOBIG || primary == SQLITE_MISMATCH ||
           primary == SQLITE_RANGE;
}

// "file:PATH?immutable=1" for a plain file name.
std::string immutable_uri(const std::string& path) {
    std::string uri = "file:";
    for (const char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            constexpr const char* kHex = "0123456789ABCDEF";
            uri += '%';
            uri += kHex[static_cast<unsigned char>(c) >> 4];
            uri += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
            uri += c;
        }
    }
    return uri + "?immutable=1";
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The owner of a run, "station/meter".
std::string owner_text(const std::pair<std::string, std::string>& owner) {
    return owner.first + "/" + owner.second;
}

// Welford's running mean and squared deviations of an aggregate's non-NULL values.
struct SpreadState {
    std::int64_t count;
    double mean;
    double m2;
};

void spread_step(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
    auto* state =
        static_cast<SpreadState*>(sqlite3_aggregate_context(context, sizeof(SpreadState)));
    if (state == nullptr) return sqlite3_result_error_nomem(context);
    const double x = sqlite3_value_double(argv[0]);
    ++state->count;
    const double delta = x - state->mean;
    state->mean += delta / static_cast<double>(state->count);
    state->m2 += delta * (x - state->mean);
}

// tavrin_mean(x) and tavrin_m2(x): the user data says which.
void spread_final(sqlite3_context* context) {
    const auto* state = static_cast<SpreadState*>(sqlite3_aggregate_context(context, 0));
    const bool mean = sqlite3_user_data(context) != nullptr;
    sqlite3_result_double(context, state == nullptr ? 0.0 : mean ? state->mean : state->m2);
}

// The value and unit of the row of the latest (time, seq) among those with a value.
struct LatestState {
    std::string time;
    std::int64_t seq = 0;
    double value = 0.0;
    std::string unit;
};
struct LatestSlot {
    LatestState* state;  // made at the first row, freed by the final call
};

void latest_step(sqlite3_context* context, int argc, sqlite3_value** argv) {
    auto* slot = static_cast<LatestSlot*>(sqlite3_aggregate_context(context, sizeof(LatestSlot)));
    if (slot == nullptr) return sqlite3_result_error_nomem(context);
    if (sqlite3_value_type(argv[2]) == SQLITE_NULL) return;
    const unsigned char* text = sqlite3_value_text(argv[0]);
    const std::string time = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    const std::int64_t seq = sqlite3_value_int64(argv[1]);
    if (slot->state == nullptr) {
        slot->state = new LatestState;
    } else if (std::pair(time, seq) <= std::pair(slot->state->time, slot->state->seq)) {
        return;
    }
    slot->state->time = time;
    slot->state->seq = seq;
    slot->state->value = sqlite3_value_double(argv[2]);
    const unsigned char* unit = argc > 3 ? sqlite3_value_text(argv[3]) : nullptr;
    slot->state->unit = unit != nullptr ? reinterpret_cast<const char*>(unit) : "";
}

// What a latest-row aggregate gives: its user data points at one of these.
enum class LatestPart { kValue, kUnit, kSeq };
constexpr LatestPart kLatestParts[] = {LatestPart::kValue, LatestPart::kUnit, LatestPart::kSeq};

// tavrin_last_value(time, seq, value), tavrin_last_unit(time, seq, value, unit),
// tavrin_last_seq(time, seq, seq): of the latest row whose value is not NULL; NULL for none.
void latest_final(sqlite3_context* context) {
    auto* slot = static_cast<LatestSlot*>(sqlite3_aggregate_context(context, 0));
    if (slot == nullptr || slot->state == nullptr) return sqlite3_result_null(context);
    const LatestState& state = *slot->state;
    switch (*static_cast<const LatestPart*>(sqlite3_user_data(context))) {
        case LatestPart::kValue:
            sqlite3_result_double(context, state.value);
            break;
        case LatestPart::kUnit:
            sqlite3_result_text(context, state.unit.c_str(), static_cast<int>(state.unit.size()),
                                SQLITE_TRANSIENT);
            break;
        case LatestPart::kSeq:
            sqlite3_result_int64(context, state.seq);
    }
    delete slot->state;
    slot->state = nullptr;
}

// tavrin_stored_time(text): stored_time()'s form, or the text as it is when it is no RFC 3339.
void stored_time_function(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (text == nullptr) return sqlite3_result_value(context, argv[0]);
    const auto time = stored_time(reinterpret_cast<const char*>(text));
    if (!time) return sqlite3_result_value(context, argv[0]);
    sqlite3_result_text(context, time->c_str(), static_cast<int>(time->size()), SQLITE_TRANSIENT);
}

bool add_functions(sqlite3* db) {
    static int mean = 1;  // non-null user data: the mean
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    auto* parts = const_cast<LatestPart*>(kLatestParts);
    return sqlite3_create_function(db, "tavrin_mean", 1, kFlags, &mean, nullptr, spread_step,
                                   spread_final) == SQLITE_OK &&
           sqlite3_create_function(db, "tavrin_m2", 1, kFlags, nullptr, nullptr, spread_step,
                                   spread_final) == SQLITE_OK &&
           sqlite3_create_function(db, "tavrin_last_value", 3, kFlags, &parts[0], nullptr,
                                   latest_step, latest_final) == SQLITE_OK &&
           sqlite3_create_function(db, "tavrin_last_unit", 4, kFlags, &parts[1], nullptr,
                                   latest_step, latest_final) == SQLITE_OK &&
           sqlite3_create_function(db, "tavrin_last_seq", 3, kFlags, &parts[2], nullptr,
                                   latest_step, latest_final) == SQLITE_OK &&
           sqlite3_create_function(db, "tavrin_stored_time", 1, kFlags, nullptr,
                                   stored_time_function, nullptr, nullptr) == SQLITE_OK;
}

class SqliteStore final : public ReadingStore {
  public:
    static std::unique_ptr<ReadingStore> open(const std::string& path, StoreUse use,
                                              std::string* error) {
        std::unique_ptr<SqliteStore> store(new SqliteStore);
        store->path_ = path;
        const bool ok = use == StoreUse::kCollect
                            ? store->open_for_collect(error)
                            : store->open_read_only(error) && store->check_read_schema(error);
        if (!ok) return nullptr;
        return store;
    }

    ~SqliteStore() override {
        for (sqlite3_stmt** statement : statements_)
            sqlite3_finalize(*statement);
        for (const auto& [sql, statement] : readers_)
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool put(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>* outcomes,
             std::string* error) override {
        outcomes->clear();
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot write");
            return false;
        }
        outcomes->resize(batch.size());
        bool ok = true;
        for (std::size_t i = 0; ok && i < batch.size(); ++i) {
            ok = put_row(
                [&](PutOutcome& outcome) {
                    if (const auto* run = std::get_if<RunMessage>(&batch[i]))
                        return put_run(*run, outcome);
                    return put_reading(std::get<ReadingMessage>(batch[i]), outcome);
                },
                (*outcomes)[i]);
        }
        if (ok) return true;
        roll_back(error);
        outcomes->clear();
        return false;
    }

    bool commit(std::string* error) override {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        failed_ = failure("cannot write");
        roll_back(error);
        return false;
    }

    bool summary_cells(const SummaryQuery& query, std::vector<SummaryCell>* cells,
                       std::string* error) override {
        cells->clear();
        if (!has_cells_) return read_cells(readings_cells_sql(query, false), query, cells, error);
        // A window: the readings of its first hour from the readings (through the time index),
        // the hours after it from the kept cells.
        if (!query.since.empty() &&
            !read_cells(readings_cells_sql(query, true), query, cells, error))
            return false;
        std::string sql = kKeptCells;
        if (!query.since.empty()) sql += " AND c.hour > substr(?1, 1, 13)";
        if (!query.station.empty()) sql += " AND c.station = ?2";
        return read_cells(sql, query, cells, error);
    }

    // The cells from the readings, of the first hour of the window alone when first_hour (every
    // time of that hour begins with its 13 characters and a ':', so all are below them and ';').
    static std::string readings_cells_sql(const SummaryQuery& query, bool first_hour) {
        std::string sql = kReadingCells;
        if (!query.since.empty()) sql += " AND g.time >= ?1";
        if (first_hour) sql += " AND g.time < substr(?1, 1, 13) || ';'";
        if (!query.station.empty()) sql += " AND g.station = ?2";
        return sql + kReadingCellsGroup;
    }

    // The cells of one query, added to *cells.
    bool read_cells(const std::string& sql, const SummaryQuery& query,
                    std::vector<SummaryCell>* cells, std::string* error) {
        sqlite3_stmt* statement = cached(sql);
        if (statement == nullptr) {
            *error = failure("cannot read");
            return false;
        }
        if (!query.since.empty()) bind_text(statement, 1, query.since);
        if (!query.station.empty()) bind_text(statement, 2, query.station);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
            cells->push_back(read_cell(statement));
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (rc != SQLITE_DONE) {
            *error = failure("cannot read");
            return false;
        }
        return true;
    }

    bool prune(const std::string& before, PruneCounts* removed, std::string* error) override {
        *removed = {};
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot prune");
            return false;
        }
        bool ok = true;
        for (std::size_t i = 0; ok && i < std::size(kPruneSteps); ++i) {
            sqlite3_stmt* step = cached(kPruneSteps[i]);
            if (step != nullptr && sqlite3_bind_parameter_count(step) > 0)
                bind_text(step, 1, before);
            ok = step != nullptr && run_once(step) == SQLITE_DONE;
            if (i == kPruneDeletesReadings) removed->readings = sqlite3_changes(db_);
        }
        sqlite3_stmt* runs = ok ? cached(kPruneRuns) : nullptr;
        ok = runs != nullptr && run_once(runs) == SQLITE_DONE;
        if (ok) removed->runs = sqlite3_changes(db_);
        if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) {
            owners_.clear();  // a run removed is a run not known: its next message makes it again
            known_whole_.forget();
            return true;
        }
        *error = failure("cannot prune");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        owners_.clear();
        known_whole_.forget();
        *removed = {};
        return false;
    }

    bool holdings(const std::string& run, RunHoldings* holdings, std::string* error) override {
        *holdings = {};
        const std::int64_t from = known_whole_.through(run);
        int rc = read_run_row(run, holdings);
        if (rc == SQLITE_DONE && !holdings->run.empty()) rc = read_extent(run, from, holdings);
        if (rc == SQLITE_DONE && !holdings->run.empty()) rc = read_holes(run, from, holdings);
        if (rc != SQLITE_DONE) {
            *error = failure("cannot read");
            return false;
        }
        if (!holdings->run.empty()) known_whole_.remember(*holdings);
        return true;
    }

    bool unfinished_runs(std::vector<std::string>* runs, std::string* error) override {
        runs->clear();
        sqlite3_stmt* statement = cached(has_cells_ ? kUnfinishedRunsOfCells : kUnfinishedRuns);
        int rc = statement != nullptr ? SQLITE_ROW : SQLITE_ERROR;
        while (statement != nullptr && (rc = sqlite3_step(statement)) == SQLITE_ROW)
            runs->push_back(column_text(statement, 0));
        if (statement != nullptr) sqlite3_reset(statement);
        if (rc != SQLITE_DONE) {
            *error = failure("cannot read");
            return false;
        }
        return true;
    }

  private:
    SqliteStore() = default;

    int read_run_row(const std::string& run, RunHoldings* holdings) {
        sqlite3_stmt* row = cached(kRunRow);
        if (row == nullptr) return SQLITE_ERROR;
        bind_text(row, 1, run);
        int rc = sqlite3_step(row);
        if (rc == SQLITE_ROW) {
            holdings->run = run;
            holdings->station = column_text(row, 0);
            holdings->meter = column_text(row, 1);
            holdings->ended = sqlite3_column_int(row, 2) != 0;
            holdings->readings = holdings->ended ? sqlite3_column_int64(row, 3) : 0;
            rc = SQLITE_DONE;
        }
        sqlite3_reset(row);
        sqlite3_clear_bindings(row);
        return rc;
    }

    // The count and extent of the run's readings, every seq up to `from` known stored.
    int read_extent(const std::string& run, std::int64_t from, RunHoldings* holdings) {
        sqlite3_stmt* extent = cached(kRunExtent);
        if (extent == nullptr) return SQLITE_ERROR;
        bind_text(extent, 1, run);
        sqlite3_bind_int64(extent, 2, from);
        int rc = sqlite3_step(extent);
        if (rc == SQLITE_ROW) {
            add_extent(from, sqlite3_column_int64(extent, 0), sqlite3_column_int64(extent, 1),
                       sqlite3_column_int64(extent, 2), holdings);
            rc = SQLITE_DONE;
        }
        sqlite3_reset(extent);
        sqlite3_clear_bindings(extent);
        return rc;
    }

    // The holes between the stored seqs from `from` on, then the tail up to the end's count;
    // through follows.
    int read_holes(const std::string& run, std::int64_t from, RunHoldings* holdings) {
        sqlite3_stmt* holes = cached(kRunHoles);
        if (holes == nullptr) return SQLITE_ERROR;
        bind_text(holes, 1, run);
        sqlite3_bind_int64(holes, 2, from);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(holes)) == SQLITE_ROW)
            holdings->missing.push_back(
                {sqlite3_column_int64(holes, 0), sqlite3_column_int64(holes, 1)});
        sqlite3_reset(holes);
        sqlite3_clear_bindings(holes);
        finish_holdings(holdings);
        return rc;
    }

    // A statement of the readers, prepared at its first use (a read-only store prepares no
    // writer); nullptr when it cannot be.
    sqlite3_stmt* cached(const std::string& sql) {
        auto& statement = readers_[sql];
        if (statement == nullptr &&
            sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            sqlite3_finalize(statement);
            statement = nullptr;
        }
        return statement;
    }

    bool open_for_collect(std::string* error) {
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            *error = failure("cannot open");
            return false;
        }
        sqlite3_busy_timeout(db_, 5000);
        // A later schema is refused before anything is written, the journal's mode too.
        std::int64_t version = 0;
        if (!add_functions(db_) || !read_version(&version, error)) {
            if (error->empty()) *error = failure("cannot open");
            return false;
        }
        if (sqlite3_exec(db_, kJournal, nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot open");
            return false;
        }
        return set_up_schema(error) && prepare(error);
    }

    // The tables made in a new database, or a schema-1 one migrated, in one transaction.
    bool set_up_schema(std::string* error) {
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot write");
            return false;
        }
        std::int64_t version = 0;
        bool ok = read_version(&version, error);
        std::string change = version == 0 ? kSchema : version == 1 ? kMigrateFrom1 : "";
        // A schema-2 database made by hand (the DDL of docs/fleet.md) gets its cells too.
        const bool cells = ok && version == 2 && has_table("reading_cells");
        if (!cells) change += kCellsTable;
        if (version == 1 || (version == 2 && !cells)) {
            change +=
                "CREATE TEMP TABLE IF NOT EXISTS touched_runs (run TEXT PRIMARY KEY);"
                "INSERT INTO temp.touched_runs SELECT run FROM runs;";
            change += kRebuildCells;
            change += ';';
        }
        char* message = nullptr;
        if (ok && (sqlite3_exec(db_, change.c_str(), nullptr, nullptr, &message) != SQLITE_OK ||
                   sqlite3_exec(db_, kIndexes, nullptr, nullptr, &message) != SQLITE_OK)) {
            *error = path_ + " cannot hold the collector's tables: " +
                     (message != nullptr ? message : sqlite3_errmsg(db_));
            ok = false;
        }
        sqlite3_free(message);
        if (ok && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot write");
            ok = false;
        }
        if (!ok) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return false;
        }
        has_cells_ = true;
        if (version == 1) {
            std::fprintf(stderr,
                         "tavrin: %s: migrated from schema 1 to 2 (columns named like the "
                         "messages, value_ohm added and filled)\n",
                         path_.c_str());
        }
        return true;
    }

    // The schema's version: 0 for a database without the collector's tables, 1 for them
    // without tavrin_schema. false and a sentence in *error for a version this release does
    // not read, or when it cannot be read.
    bool read_version(std::int64_t* version, std::string* error) {
        sqlite3_stmt* statement = nullptr;
        const char* sql =
            "SELECT (SELECT COUNT(*) FROM main.sqlite_master WHERE name = 'readings'), "
            "(SELECT COUNT(*) FROM main.sqlite_master WHERE name = 'tavrin_schema')";
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK ||
            sqlite3_step(statement) != SQLITE_ROW) {
            sqlite3_finalize(statement);
            *error = failure("cannot read");
            return false;
        }
        const bool tables = sqlite3_column_int(statement, 0) > 0;
        const bool versioned = sqlite3_column_int(statement, 1) > 0;
        sqlite3_finalize(statement);
        *version = tables ? 1 : 0;
        if (!versioned) return true;
        statement = nullptr;
        int rc = sqlite3_prepare_v2(db_, "SELECT MAX(version) FROM main.tavrin_schema", -1,
                                    &statement, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(statement);
        const bool known = rc == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL;
        if (known) *version = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        if (!known) {
            *error = rc == SQLITE_ROW ? path_ + ": its table tavrin_schema holds no version"
                                      : failure("cannot read");
            return false;
        }
        if (*version > kSchemaVersion) {
            *error = later_schema_error(path_, *version);
            return false;
        }
        if (*version < 1) {
            *error = path_ + ": its table tavrin_schema holds an unknown version, " +
                     std::to_string(*version);
            return false;
        }
        return true;
    }

    bool has_table(const char* name) {
        sqlite3_stmt* statement = nullptr;
        bool found = false;
        if (sqlite3_prepare_v2(db_, "SELECT 1 FROM main.sqlite_master WHERE name = ?1", -1,
                               &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC);
            found = sqlite3_step(statement) == SQLITE_ROW;
        }
        sqlite3_finalize(statement);
        return found;
    }

    // A read-only database: schema 2 as it is, schema 1 through views of schema 2.
    bool check_read_schema(std::string* error) {
        std::int64_t version = 0;
        error->clear();
        if (!add_functions(db_) || !read_version(&version, error)) {
            if (error->empty()) *error = failure("cannot read");
            return false;
        }
        if (version == 0) {
            *error = path_ + " holds none of the collector's tables (readings, runs)";
            return false;
        }
        if (version == 2) {
            has_cells_ = has_table("reading_cells");
            return true;
        }
        if (sqlite3_exec(db_, kSchema1Views, nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot read");
            return false;
        }
        std::fprintf(stderr,
                     "tavrin: %s has schema 1 (an earlier tavrin's): read as it is; tavrin "
                     "collect with this --db migrates it to schema 2\n",
                     path_.c_str());
        return true;
    }

    // Nothing is written. A WAL database is read through its -shm file, which a folder the user
    // may not write cannot get: without a -wal file nobody is writing it (a writer would have
    // one), so it is read as the immutable file it is.
    bool open_read_only(std::string* error) {
        if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
            can_read()) {
            return true;
        }
        if (path_.starts_with("file:") || exists(path_ + "-wal")) {
            *error = failure("cannot open");
            return false;
        }
        sqlite3_close(db_);
        db_ = nullptr;
        if (sqlite3_open_v2(immutable_uri(path_).c_str(), &db_,
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
            can_read()) {
            return true;
        }
        *error = failure("cannot open");
        return false;
    }

    bool can_read() {
        sqlite3_busy_timeout(db_, 5000);
        return sqlite3_exec(db_, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
               SQLITE_OK;
    }

    bool prepare(std::string* error) {
        const std::pair<const char*, sqlite3_stmt**> statements[] = {
            {kInsertReading, &insert_reading_},
            {kSameReading, &same_reading_},
            {kInsertRun, &insert_run_},
            {kKnownRun, &known_run_},
            {kRunOwner, &run_owner_},
            {kAddToCell, &add_to_cell_},
            {"SAVEPOINT message", &savepoint_},
            {"RELEASE message", &release_},
            {"ROLLBACK TO message", &rollback_to_},
        };
        for (const auto& [sql, statement] : statements) {
            if (sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) != SQLITE_OK) {
                *error = failure("cannot prepare the statements for");
                return false;
            }
        }
        return true;
    }

    std::string failure(const std::string& what) const {
        return what + " " + path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    }

    // The sentence of the write that failed (kept before the statements after it), then the
    // transaction undone; the owners it added are forgotten with it.
    void roll_back(std::string* error) {
        *error = failed_.empty() ? failure("cannot write") : failed_;
        failed_.clear();
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        owners_.clear();
    }

    // One message in a savepoint of its own: a row the store refuses is undone alone and left
    // out; false (the batch fails) for any other failure.
    template <typename Write>
    bool put_row(const Write& write, PutOutcome& outcome) {
        if (run_once(savepoint_) != SQLITE_DONE) return keep_failure();
        claimed_.clear();
        const int rc = write(outcome);
        if (rc == SQLITE_DONE) return run_once(release_) == SQLITE_DONE || keep_failure();
        if (!is_row_refusal(rc)) return keep_failure();
        outcome.kind = PutOutcome::Kind::kRefused;
        outcome.detail = sqlite3_errmsg(db_);
        if (!claimed_.empty()) owners_.erase(claimed_);  // its run row is undone too
        return (run_once(rollback_to_) == SQLITE_DONE && run_once(release_) == SQLITE_DONE) ||
               keep_failure();
    }

    bool keep_failure() {
        if (failed_.empty()) failed_ = failure("cannot write");
        return false;
    }

    // The owner of the run: the cache, else the runs table; nullopt for a run not yet known.
    // *rc is the query's failure, else SQLITE_DONE.
    std::optional<std::pair<std::string, std::string>> owner(const std::string& run, int* rc) {
        *rc = SQLITE_DONE;
        if (const auto it = owners_.find(run); it != owners_.end()) return it->second;
        bind_text(run_owner_, 1, run);
        std::optional<std::pair<std::string, std::string>> found;
        const int step = sqlite3_step(run_owner_);
        if (step == SQLITE_ROW) {
            found.emplace(column_text(run_owner_, 0), column_text(run_owner_, 1));
            owners_.emplace(run, *found);
        } else if (step != SQLITE_DONE) {
            *rc = step;
        }
        sqlite3_reset(run_owner_);
        sqlite3_clear_bindings(run_owner_);
        return found;
    }

    // SQLITE_DONE when the run belongs to the station and meter, or is new (its row is made
    // then: the first message names its owner); else the query's failure, or SQLITE_DONE with
    // the outcome kAnotherOwner.
    int claim_run(const std::string& run, const std::string& station, const std::string& meter,
                  int group, int address, PutOutcome& outcome) {
        int rc = SQLITE_DONE;
        const auto known = owner(run, &rc);
        if (rc != SQLITE_DONE) return rc;
        if (known) {
            if (known->first != station || known->second != meter) {
                outcome.kind = PutOutcome::Kind::kAnotherOwner;
                outcome.detail = owner_text(*known);
            }
            return SQLITE_DONE;
        }
        int i = 0;
        for (const std::string* text : {&run, &station, &meter})
            bind_text(known_run_, ++i, *text);
        sqlite3_bind_int(known_run_, 4, group);
        sqlite3_bind_int(known_run_, 5, address);
        rc = run_once(known_run_);
        if (rc == SQLITE_DONE) {
            owners_.emplace(run, std::pair{station, meter});
            claimed_ = run;
        }
        return rc;
    }

    int put_run(const RunMessage& r, PutOutcome& outcome) {
        const int rc = claim_run(r.run, r.station, r.meter, r.group, r.address, outcome);
        if (rc != SQLITE_DONE || outcome.kind != PutOutcome::Kind::kStored) return rc;
        int i = 0;
        for (const std::string* text : {&r.run, &r.station, &r.meter})
            bind_text(insert_run_, ++i, *text);
        sqlite3_bind_int(insert_run_, 4, r.group);
        sqlite3_bind_int(insert_run_, 5, r.address);
        i = 5;
        for (const std::string* text :
             {&r.tool, &r.start, &r.where, &r.line, &r.limits, &r.source, &r.end, &r.ended})
            bind_text(insert_run_, ++i, *text);
        if (!r.end.empty()) sqlite3_bind_int64(insert_run_, 14, r.readings);
        return run_once(insert_run_);
    }

    // The reading just stored, in its summary cell.
    int add_to_cell(const ReadingMessage& r) {
        bind_text(add_to_cell_, 1, r.run);
        sqlite3_bind_int(add_to_cell_, 2, r.status);
        sqlite3_bind_text(add_to_cell_, 3, r.verdict.c_str(), static_cast<int>(r.verdict.size()),
                          SQLITE_TRANSIENT);
        bind_text(add_to_cell_, 4, r.station);
        bind_text(add_to_cell_, 5, r.meter);
        const std::optional<double> ohms = value_ohm(r.value, r.unit);
        const bool good = r.status == 0 && ohms && std::fabs(*r.value) < kOverload;
        sqlite3_bind_int(add_to_cell_, 6, good ? 1 : 0);
        sqlite3_bind_double(add_to_cell_, 7, good ? *ohms : 0.0);
        bind_text(add_to_cell_, 8, r.time);
        sqlite3_bind_int64(add_to_cell_, 9, r.seq);
        if (r.status == 0 && r.value) {
            sqlite3_bind_double(add_to_cell_, 10, *r.value);
            bind_text(add_to_cell_, 11, r.unit);
        }
        return run_once(add_to_cell_);
    }

    int put_reading(const ReadingMessage& r, PutOutcome& outcome) {
        int rc = claim_run(r.run, r.station, r.meter, r.group, r.address, outcome);
        if (rc != SQLITE_DONE || outcome.kind != PutOutcome::Kind::kStored) return rc;
        bind_reading(insert_reading_, r);
        if ((rc = run_once(insert_reading_)) != SQLITE_DONE) return rc;
        if (sqlite3_changes(db_) == 1) return add_to_cell(r);
        bind_reading(same_reading_, r);
        rc = sqlite3_step(same_reading_);
        if (rc == SQLITE_ROW) {
            outcome.kind = sqlite3_column_int(same_reading_, 0) == 1 ? PutOutcome::Kind::kDuplicate
                                                                     : PutOutcome::Kind::kConflict;
            rc = SQLITE_DONE;
        }
        sqlite3_reset(same_reading_);
        sqlite3_clear_bindings(same_reading_);
        return rc;
    }

    static SummaryCell read_cell(sqlite3_stmt* statement) {
        SummaryCell cell;
        cell.station = column_text(statement, 0);
        cell.meter = column_text(statement, 1);
        cell.limits = column_text(statement, 2);
        cell.status = sqlite3_column_int(statement, 3);
        cell.verdict = column_text(statement, 4);
        cell.readings = sqlite3_column_int64(statement, 5);
        cell.good = sqlite3_column_int64(statement, 6);
        cell.mean_ohm = sqlite3_column_double(statement, 7);
        cell.m2_ohm = sqlite3_column_double(statement, 8);
        cell.last_seen = column_text(statement, 9);
        if (sqlite3_column_type(statement, 10) != SQLITE_NULL) {
            cell.last_value = sqlite3_column_double(statement, 10);
            cell.last_unit = column_text(statement, 11);
        }
        return cell;
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_reading_ = nullptr;
    sqlite3_stmt* same_reading_ = nullptr;
    sqlite3_stmt* insert_run_ = nullptr;
    sqlite3_stmt* known_run_ = nullptr;
    sqlite3_stmt* run_owner_ = nullptr;
    sqlite3_stmt* savepoint_ = nullptr;
    sqlite3_stmt* release_ = nullptr;
    sqlite3_stmt* rollback_to_ = nullptr;
    sqlite3_stmt* add_to_cell_ = nullptr;
    const std::array<sqlite3_stmt**, 9> statements_{
        &insert_reading_, &same_reading_, &insert_run_,  &known_run_,  &run_owner_,
        &savepoint_,      &release_,      &rollback_to_, &add_to_cell_};
    bool has_cells_ = false;  // reading_cells is there (a schema-1 file read as it is has none)
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> owners_;  // by run
    std::map<std::string, sqlite3_stmt*> readers_;  // by their SQL text
    KnownWholeRuns known_whole_;
    std::string claimed_;  // the run whose row the message in hand made, if it made one
    std::string failed_;   // the sentence of the failure that fails the batch
};

}  // namespace

std::unique_ptr<ReadingStore> open_sqlite_store(const std::string& db, StoreUse use,
                                                const StoreAccess& /*access*/, std::string* error) {
    if (use == StoreUse::kSummarise && access(db.c_str(), F_OK) != 0) {
        *error = "there is no database " + db + " to summarise";
        return nullptr;
    }
    return SqliteStore::open(db, use, error);
}

}  // namespace tavrin::fleet
