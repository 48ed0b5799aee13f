// The PostgreSQL backend: the same tables as SQLite's (schema version 2), one transaction per
// batch, the readings as multi-row inserts that drop a run and seq stored before. A batch whose
// insert refuses a row is done again message by message, each in a savepoint, so that the row is
// left out alone. A connection the server dropped is made again at the next call.
#include <libpq-fe.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store_backend.h"

namespace tavrin::fleet {
namespace {

// Taken while the tables are made, so that collectors started together make them once.
constexpr const char* kSetupLock = "SELECT pg_advisory_xact_lock(7361726976)";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS tavrin_schema (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS runs (
  run text PRIMARY KEY,
  station text NOT NULL,
  meter text NOT NULL,
  "group" integer,
  address integer,
  tool text,
  start timestamptz,
  "where" text,
  line text,
  limits text,
  source text,
  "end" timestamptz,
  ended text,
  readings bigint
);
CREATE TABLE IF NOT EXISTS readings (
  run text NOT NULL,
  seq bigint NOT NULL,
  station text NOT NULL,
  meter text NOT NULL,
  "group" integer NOT NULL,
  address integer NOT NULL,
  time timestamptz NOT NULL,
  value double precision,
  unit text,
  value_ohm double precision,
  status integer NOT NULL,
  status_name text,
  verdict text,
  source text,
  PRIMARY KEY (run, seq)
);
CREATE INDEX IF NOT EXISTS readings_station_time ON readings (station, time);
CREATE INDEX IF NOT EXISTS readings_time ON readings (time);
)sql";

// The summary's cells kept as the readings come, as SQLite keeps them: one row per run, hour,
// status and verdict ('' without), with the mean and squared deviations of its good readings in
// ohms, and its latest reading (by time, then seq) with its value when the status is 0. The
// summary reads these rows instead of the readings, but for the first hour of a --since window.
constexpr const char* kCellsTable = R"sql(
CREATE TABLE IF NOT EXISTS reading_cells (
  run text NOT NULL,
  hour timestamptz NOT NULL,
  status integer NOT NULL,
  verdict text NOT NULL,
  station text NOT NULL,
  meter text NOT NULL,
  readings bigint NOT NULL,
  good bigint NOT NULL,
  mean_ohm double precision NOT NULL,
  m2_ohm double precision NOT NULL,
  last_time timestamptz NOT NULL,
  last_seq bigint NOT NULL,
  last_value double precision,
  last_unit text,
  PRIMARY KEY (run, hour, status, verdict)
);
)sql";

// The columns of readings that cells are made of, x the value in ohms of a good reading (status
// 0, not the overload), v0 the value of a reading of status 0.
#define TAVRIN_PG_CELL_ROWS                                                                  \
    "run, seq, station, meter, status, COALESCE(verdict, '') AS verdict, time, unit, CASE "  \
    "WHEN status = 0 AND ABS(value) < 9.9e37 THEN value_ohm END AS x, CASE WHEN status = 0 " \
    "THEN value END AS v0"
// The cells of the rows g, the columns of reading_cells. Readings of one value have that mean and
// no spread exactly, as SQLite's running sums give them (AVG and VAR_POP would be off by
// rounding, and a Cpk of a spread of 1e-17 is no number a supervisor should see).
#define TAVRIN_PG_CELLS_OF(rows)                                                                  \
    "INSERT INTO reading_cells (run, hour, status, verdict, station, meter, readings, good, "     \
    "mean_ohm, m2_ohm, last_time, last_seq, last_value, last_unit) SELECT g.run, "                \
    "date_trunc('hour', g.time), g.status, g.verdict, g.station, g.meter, COUNT(*), COUNT(g.x), " \
    "CASE WHEN MIN(g.x) = MAX(g.x) THEN MIN(g.x) ELSE COALESCE(AVG(g.x), 0) END, CASE WHEN "      \
    "MIN(g.x) = MAX(g.x) THEN 0 ELSE COALESCE(VAR_POP(g.x) * COUNT(g.x), 0) END, MAX(g.time), "   \
    "(array_agg(g.seq ORDER BY g.time DESC, g.seq DESC))[1], (array_agg(g.v0 ORDER BY g.time "    \
    "DESC, g.seq DESC))[1], (array_agg(g.unit ORDER BY g.time DESC, g.seq DESC))[1] FROM " rows   \
    " GROUP BY g.run, date_trunc('hour', g.time), g.status, g.verdict, g.station, g.meter"
// A batch's cells added to the kept ones (Chan's formula for the spread).
constexpr const char* kMergeCells =
    " ON CONFLICT (run, hour, status, verdict) DO UPDATE SET "
    "readings = reading_cells.readings + excluded.readings, "
    "good = reading_cells.good + excluded.good, "
    "mean_ohm = CASE WHEN excluded.good = 0 THEN reading_cells.mean_ohm "
    "WHEN reading_cells.good = 0 THEN excluded.mean_ohm ELSE reading_cells.mean_ohm + "
    "(excluded.mean_ohm - reading_cells.mean_ohm) * excluded.good / "
    "(reading_cells.good + excluded.good) END, "
    "m2_ohm = CASE WHEN excluded.good = 0 THEN reading_cells.m2_ohm "
    "WHEN reading_cells.good = 0 THEN excluded.m2_ohm ELSE reading_cells.m2_ohm + "
    "excluded.m2_ohm + (excluded.mean_ohm - reading_cells.mean_ohm) ^ 2 * reading_cells.good * "
    "excluded.good / (reading_cells.good + excluded.good) END, "
    "last_value = CASE WHEN (excluded.last_time, excluded.last_seq) > (reading_cells.last_time, "
    "reading_cells.last_seq) THEN excluded.last_value ELSE reading_cells.last_value END, "
    "last_unit = CASE WHEN (excluded.last_time, excluded.last_seq) > (reading_cells.last_time, "
    "reading_cells.last_seq) THEN excluded.last_unit ELSE reading_cells.last_unit END, "
    "last_seq = CASE WHEN (excluded.last_time, excluded.last_seq) > (reading_cells.last_time, "
    "reading_cells.last_seq) THEN excluded.last_seq ELSE reading_cells.last_seq END, "
    "last_time = GREATEST(reading_cells.last_time, excluded.last_time)";
// Every cell made from the readings (a database whose tables were made without them).
constexpr const char* kRebuildCells =
    TAVRIN_PG_CELLS_OF("(SELECT " TAVRIN_PG_CELL_ROWS " FROM readings) AS g");
// A prune: the readings before the time removed, the cells of the hours before it too, and the
// cells of its own hour made again from the readings left of it.
constexpr const char* kPruneSteps[] = {
    "DELETE FROM readings WHERE time < $1::timestamptz",
    "DELETE FROM reading_cells WHERE hour <= date_trunc('hour', $1::timestamptz)",
    TAVRIN_PG_CELLS_OF("(SELECT " TAVRIN_PG_CELL_ROWS " FROM readings WHERE time >= "
                       "date_trunc('hour', $1::timestamptz) AND time < date_trunc('hour', "
                       "$1::timestamptz) + interval '1 hour') AS g"),
};

// Times leave the store as utc_time() writes them.
#define TAVRIN_PG_TIME(column) \
    "to_char(" column " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"

constexpr const char* kRunOwner = "SELECT station, meter FROM runs WHERE run = $1";
// A run first seen through its readings; another collector may make it at the same time.
constexpr const char* kKnownRun =
    "INSERT INTO runs (run, station, meter, \"group\", address) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (run) DO NOTHING RETURNING run";

constexpr const char* kInsertRun = R"sql(
INSERT INTO runs (run, station, meter, "group", address, tool, start, "where", line, limits,
                  source, "end", ended, readings)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)
ON CONFLICT (run) DO UPDATE SET
  "group" = excluded."group", address = excluded.address, tool = excluded.tool,
  start = excluded.start, "where" = excluded."where", line = excluded.line,
  limits = excluded.limits, source = excluded.source,
  "end" = COALESCE(excluded."end", runs."end"), ended = COALESCE(excluded.ended, runs.ended),
  readings = COALESCE(excluded.readings, runs.readings)
)sql";

// A reading's columns, the parameters of one row (kSameReading takes the first 13).
constexpr int kReadingParams = 14;
constexpr const char* kInsertReadingsHead =
    "WITH inserted AS (INSERT INTO readings (run, seq, station, meter, \"group\", address, "
    "time, value, unit, status, status_name, verdict, source, value_ohm) VALUES ";
// The readings that went in, added to their cells in the same statement.
constexpr const char* kInsertReadingsTail =
    " ON CONFLICT (run, seq) DO NOTHING RETURNING " TAVRIN_PG_CELL_ROWS
    "), cells AS (" TAVRIN_PG_CELLS_OF("inserted AS g");
// The most readings of one statement (PostgreSQL takes 65535 parameters).
constexpr std::size_t kRowsPerInsert = 1000;

constexpr const char* kSameReading =
    "SELECT station IS NOT DISTINCT FROM $3 AND meter IS NOT DISTINCT FROM $4 AND "
    "\"group\" IS NOT DISTINCT FROM $5::integer AND address IS NOT DISTINCT FROM $6::integer "
    "AND time IS NOT DISTINCT FROM $7::timestamptz AND value IS NOT DISTINCT FROM "
    "$8::double precision AND unit IS NOT DISTINCT FROM $9 AND status IS NOT DISTINCT FROM "
    "$10::integer AND status_name IS NOT DISTINCT FROM $11 AND verdict IS NOT DISTINCT FROM $12 "
    "AND source IS NOT DISTINCT FROM $13 FROM readings WHERE run = $1 AND seq = $2::bigint";

// The summary's cells of the first hour of a --since window, from the readings, one per run,
// status and verdict; the filters are added before GROUP BY.
constexpr const char* kReadingCells =
    "SELECT g.station, g.meter, COALESCE(r.limits, ''), g.status, g.verdict, COUNT(*), COUNT(x), "
    "CASE WHEN MIN(x) = MAX(x) THEN MIN(x) ELSE COALESCE(AVG(x), 0) END, "
    "CASE WHEN MIN(x) = MAX(x) THEN 0 ELSE COALESCE(VAR_POP(x) * COUNT(x), 0) END, "
    TAVRIN_PG_TIME("MAX(g.time)") ", (array_agg(g.v0 ORDER BY g.time DESC, g.seq DESC) "
    "FILTER (WHERE g.v0 IS NOT NULL))[1], (array_agg(g.unit ORDER BY g.time DESC, g.seq "
    "DESC) FILTER (WHERE g.v0 IS NOT NULL))[1] FROM (SELECT " TAVRIN_PG_CELL_ROWS " FROM "
    "readings) AS g JOIN runs AS r ON r.run = g.run WHERE g.time >= $1::timestamptz AND g.time < "
    "date_trunc('hour', $1::timestamptz) + interval '1 hour'";
constexpr const char* kReadingCellsGroup =
    " GROUP BY g.run, g.station, g.meter, r.limits, g.status, g.verdict";
// The kept cells; the filters are added at the end.
constexpr const char* kKeptCells =
    "SELECT c.station, c.meter, COALESCE(r.limits, ''), c.status, c.verdict, c.readings, "
    "c.good, c.mean_ohm, c.m2_ohm, " TAVRIN_PG_TIME("c.last_time") ", c.last_value, c.last_unit "
    "FROM reading_cells AS c JOIN runs AS r ON r.run = c.run WHERE true";

constexpr const char* kPruneRuns =
    "DELETE FROM runs WHERE ended IS NOT NULL AND NOT EXISTS "
    "(SELECT 1 FROM readings WHERE readings.run = runs.run)";

// A run's owner and end; the extent of its readings above $2 (every seq up to it is known
// stored); the holes between its stored seqs from $2 on.
constexpr const char* kRunRow =
    "SELECT station, meter, ended IS NOT NULL, COALESCE(readings, 0) FROM runs WHERE run = $1";
constexpr const char* kRunExtent =
    "SELECT COUNT(*), COALESCE(MIN(seq), 0), COALESCE(MAX(seq), 0) FROM readings "
    "WHERE run = $1 AND seq > $2::bigint";
constexpr const char* kRunHoles =
    "SELECT seq + 1, next - 1 FROM (SELECT seq, LEAD(seq) OVER (ORDER BY seq) AS next "
    "FROM readings WHERE run = $1 AND seq >= $2::bigint) AS s WHERE next > seq + 1 ORDER BY seq";
constexpr const char* kUnfinishedRuns =
    "SELECT run FROM runs AS r WHERE r.ended IS NULL OR "
    "(SELECT COUNT(*) FROM readings WHERE run = r.run) < r.readings ORDER BY run";

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// A statement's parameters as text; nullopt is NULL.
using Params = std::vector<std::optional<std::string>>;

std::optional<std::string> text_or_null(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return text;
}

std::string number17(double value) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.17g", value);
    return text.data();
}

void add_reading_params(const ReadingMessage& r, Params& params) {
    params.emplace_back(text_or_null(r.run));
    params.emplace_back(std::to_string(r.seq));
    params.emplace_back(text_or_null(r.station));
    params.emplace_back(text_or_null(r.meter));
    params.emplace_back(std::to_string(r.group));
    params.emplace_back(std::to_string(r.address));
    params.emplace_back(text_or_null(r.time));
    params.emplace_back(r.value ? std::optional<std::string>(number17(*r.value)) : std::nullopt);
    params.emplace_back(text_or_null(r.unit));
    params.emplace_back(std::to_string(r.status));
    params.emplace_back(text_or_null(r.status_name));
    params.emplace_back(text_or_null(r.verdict));
    params.emplace_back(text_or_null(r.source));
}

// The reading's parameters of kInsertReadingsHead's columns.
void add_insert_params(const ReadingMessage& r, Params& params) {
    add_reading_params(r, params);
    const std::optional<double> ohms = value_ohm(r.value, r.unit);
    params.emplace_back(ohms ? std::optional<std::string>(number17(*ohms)) : std::nullopt);
}

// PostgreSQL's message on one line.
std::string one_line(const char* message) {
    std::string line;
    bool line_start = true;
    for (const char* c = message; c != nullptr && *c != '\0'; ++c) {
        if (*c == '\n') {
            if (c[1] != '\0') line += "; ";
            line_start = true;
        } else if (!line_start || (*c != ' ' && *c != '\t')) {
            line += *c;
            line_start = false;
        }
    }
    return line.empty() ? "unknown error" : line;
}

// A failure of the row, not of the database (data exception, integrity constraint).
bool is_row_refusal(const PGresult* result) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state != nullptr && (state[0] == '2' && (state[1] == '2' || state[1] == '3'));
}

// The owner of a run, "station/meter".
std::string owner_text(const std::pair<std::string, std::string>& owner) {
    return owner.first + "/" + owner.second;
}

class PostgresStore final : public ReadingStore {
  public:
    PostgresStore(std::string uri, std::optional<std::string> password)
        : uri_(std::move(uri)), password_(std::move(password)) {}
    ~PostgresStore() override { PQfinish(conn_); }
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    bool open(StoreUse use, std::string* error) {
        use_ = use;
        if (!connect(error)) return false;
        return use == StoreUse::kCollect ? make_tables(error) : check_tables(error);
    }

    bool put(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>* outcomes,
             std::string* error) override {
        outcomes->clear();
        failed_.clear();
        if (!reachable(error)) return false;
        if (!command("BEGIN") || !command("SAVEPOINT batch")) return fail_batch(error);
        refused_ = false;
        outcomes->assign(batch.size(), PutOutcome{});
        bool ok = put_together(batch, *outcomes);
        if (!ok && refused_) {
            // A row was refused: the batch again, each message alone.
            owners_.clear();
            outcomes->assign(batch.size(), PutOutcome{});
            ok = command("ROLLBACK TO SAVEPOINT batch") && put_alone(batch, *outcomes);
        }
        if (ok) return true;
        outcomes->clear();
        return fail_batch(error);
    }

    bool commit(std::string* error) override {
        if (command("COMMIT")) return true;
        return fail_batch(error);
    }

    bool summary_cells(const SummaryQuery& query, std::vector<SummaryCell>* cells,
                       std::string* error) override {
        cells->clear();
        if (!reachable(error)) return false;
        // A window: the readings of its first hour from the readings (through the time index),
        // the hours after it from the kept cells.
        std::string kept = kKeptCells;
        Params params;
        if (!query.since.empty()) {
            params.emplace_back(query.since);
            kept += " AND c.hour > date_trunc('hour', $1::timestamptz)";
        }
        if (!query.station.empty()) {
            params.emplace_back(query.station);
            kept += " AND c.station = $" + std::to_string(params.size());
        }
        if (!query.since.empty()) {
            std::string first_hour = kReadingCells;
            if (!query.station.empty()) first_hour += " AND g.station = $2";
            first_hour += kReadingCellsGroup;
            if (!read_cells(first_hour, params, cells, error)) return false;
        }
        return read_cells(kept, params, cells, error);
    }

    // The cells of one query, added to *cells.
    bool read_cells(const std::string& sql, const Params& params, std::vector<SummaryCell>* cells,
                    std::string* error) {
        const Result result = run_sql(sql, params);
        if (!result) {
            *error = failure("cannot read");
            return false;
        }
        for (int row = 0; row < PQntuples(result.get()); ++row)
            cells->push_back(read_cell(result, row));
        return true;
    }

    bool prune(const std::string& before, PruneCounts* removed, std::string* error) override {
        *removed = {};
        failed_.clear();
        if (!reachable(error)) return false;
        Result readings;
        Result runs;
        bool ok = command("BEGIN") && (readings = run_sql(kPruneSteps[0], {before}));
        for (std::size_t i = 1; ok && i < std::size(kPruneSteps); ++i)
            ok = run_sql(kPruneSteps[i], {before}) != nullptr;
        ok = ok && (runs = run_sql(kPruneRuns, {})) && command("COMMIT");
        known_whole_.forget();
        if (!ok) {
            const std::string why = failure("cannot prune");
            fail_batch(error);
            *error = why;
            return false;
        }
        removed->readings = std::stoll(PQcmdTuples(readings.get()));
        removed->runs = std::stoll(PQcmdTuples(runs.get()));
        return true;
    }

    bool holdings(const std::string& run, RunHoldings* holdings, std::string* error) override {
        *holdings = {};
        if (!reachable(error)) return false;
        const std::int64_t from = known_whole_.through(run);
        const std::string from_text = std::to_string(from);
        const Result row = run_sql(kRunRow, {run});
        const Result extent = row ? run_sql(kRunExtent, {run, from_text}) : Result{};
        const Result holes = extent ? run_sql(kRunHoles, {run, from_text}) : Result{};
        if (!holes) {
            *error = failure("cannot read");
            return false;
        }
        if (PQntuples(row.get()) == 0) return true;
        holdings->run = run;
        holdings->station = cell(row, 0, 0);
        holdings->meter = cell(row, 0, 1);
        holdings->ended = cell(row, 0, 2) == "t";
        holdings->readings = holdings->ended ? std::stoll(cell(row, 0, 3)) : 0;
        add_extent(from, std::stoll(cell(extent, 0, 0)), std::stoll(cell(extent, 0, 1)),
                   std::stoll(cell(extent, 0, 2)), holdings);
        for (int r = 0; r < PQntuples(holes.get()); ++r)
            holdings->missing.push_back(
                {std::stoll(cell(holes, r, 0)), std::stoll(cell(holes, r, 1))});
        finish_holdings(holdings);
        known_whole_.remember(*holdings);
        return true;
    }

    bool unfinished_runs(std::vector<std::string>* runs, std::string* error) override {
        runs->clear();
        if (!reachable(error)) return false;
        const Result result = run_sql(kUnfinishedRuns, {});
        if (!result) {
            *error = failure("cannot read");
            return false;
        }
        for (int row = 0; row < PQntuples(result.get()); ++row)
            runs->push_back(cell(result, row, 0));
        return true;
    }

  private:
    static std::string cell(const Result& result, int row, int column) {
        if (PQgetisnull(result.get(), row, column) != 0) return {};
        return PQgetvalue(result.get(), row, column);
    }

    bool connect(std::string* error) {
        std::vector<const char*> keys{"dbname", "application_name", "connect_timeout"};
        std::vector<const char*> values{uri_.c_str(), "tavrin collect", "10"};
        if (password_) {
            keys.push_back("password");
            values.push_back(password_->c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        conn_ = PQconnectdbParams(keys.data(), values.data(), 1);
        if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
            *error = failure("cannot connect to");
            return false;
        }
        return set_up_session(error);
    }

    // UTC for the times that come in without a zone and leave through to_char; no notices on
    // stderr; a summarising store writes nothing.
    bool set_up_session(std::string* error) {
        PQsetNoticeProcessor(
            conn_, [](void*, const char*) {}, nullptr);
        const char* read_only = use_ == StoreUse::kSummarise
                                    ? "SET default_transaction_read_only = on"
                                    : "SET default_transaction_read_only = off";
        if (command("SET TIME ZONE 'UTC'") && command(read_only)) return true;
        *error = failure("cannot set up the session with");
        return false;
    }

    // The connection, made again when the server dropped it.
    bool reachable(std::string* error) {
        if (PQstatus(conn_) == CONNECTION_OK) return true;
        PQreset(conn_);
        if (PQstatus(conn_) == CONNECTION_OK && set_up_session(error)) {
            owners_.clear();
            return true;
        }
        *error = failure("cannot reach");
        return false;
    }

    // The tables made in a new database; in one whose tables are there (made by a DBA, who may
    // keep them as their own), only the summary's cells are made, and filled, if they are not.
    bool make_tables(std::string* error) {
        Result had;
        if (!command("BEGIN") || !command(kSetupLock) ||
            !(had = run_sql("SELECT to_regclass('tavrin_schema') IS NOT NULL, "
                            "to_regclass('reading_cells') IS NOT NULL",
                            {})) ||
            (cell(had, 0, 0) != "t" && !command(kSchema)) ||
            (cell(had, 0, 1) != "t" && (!command(kCellsTable) || !command(kRebuildCells)))) {
            *error = uri_ + " cannot hold the collector's tables: " + message();
            return false;
        }
        std::optional<int> version;
        if (!read_version(&version, error)) return false;
        if (!version && !command("INSERT INTO tavrin_schema (version) VALUES (" +
                                 std::to_string(kSchemaVersion) + ")")) {
            *error = failure("cannot write");
            return false;
        }
        if (version && !known_version(*version, error)) return false;
        if (!command("COMMIT")) {
            *error = failure("cannot write");
            return false;
        }
        return true;
    }

    bool check_tables(std::string* error) {
        const Result result = run_sql("SELECT to_regclass('tavrin_schema') IS NOT NULL", {});
        if (!result) {
            *error = failure("cannot read");
            return false;
        }
        if (cell(result, 0, 0) != "t") {
            *error = uri_ + " holds no collector's tables to summarise";
            return false;
        }
        std::optional<int> version;
        if (!read_version(&version, error)) return false;
        return known_version(version.value_or(kSchemaVersion), error);
    }

    bool read_version(std::optional<int>* version, std::string* error) {
        const Result result = run_sql("SELECT MAX(version) FROM tavrin_schema", {});
        if (!result) {
            *error = failure("cannot read");
            return false;
        }
        if (PQgetisnull(result.get(), 0, 0) == 0) *version = std::stoi(cell(result, 0, 0));
        return true;
    }

    // Schema 2 is the first PostgreSQL had; a later one is refused.
    bool known_version(int version, std::string* error) const {
        if (version == kSchemaVersion) return true;
        if (version > kSchemaVersion) {
            *error = later_schema_error(uri_, version);
        } else {
            *error = uri_ + " has schema version " + std::to_string(version) +
                     ", which no tavrin writes into PostgreSQL";
        }
        return false;
    }

    std::string message() const {
        return one_line(conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory");
    }

    std::string failure(const std::string& what) const {
        return what + " " + uri_ + ": " + message();
    }

    // The sentence of the failure, then the transaction undone (when the connection still
    // stands); the owners it added are forgotten with it.
    bool fail_batch(std::string* error) {
        *error = failed_.empty() ? failure("cannot write") : failed_;
        failed_.clear();
        if (PQstatus(conn_) == CONNECTION_OK) Result(PQexec(conn_, "ROLLBACK"));
        owners_.clear();
        return false;
    }

    // A statement with its parameters; nullptr (the failure in failed_, a refused row in
    // refused_) when it fails.
    Result run_sql(const std::string& sql, const Params& params) {
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& param : params)
            values.push_back(param ? param->c_str() : nullptr);
        // Without parameters, as a simple query (which may hold several statements).
        Result result(values.empty()
                          ? PQexec(conn_, sql.c_str())
                          : PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()),
                                         nullptr, values.data(), nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
        refused_ = is_row_refusal(result.get());
        refusal_ = one_line(PQresultErrorMessage(result.get()));
        if (!refused_ && failed_.empty()) failed_ = failure("cannot write");
        return nullptr;
    }

    bool command(const std::string& sql) { return run_sql(sql, {}) != nullptr; }

    // The owner of the run: the cache, else the runs table; nullopt for a run not yet known.
    // false when the query fails.
    bool owner(const std::string& run, std::optional<std::pair<std::string, std::string>>* found) {
        found->reset();
        if (const auto it = owners_.find(run); it != owners_.end()) {
            *found = it->second;
            return true;
        }
        const Result result = run_sql(kRunOwner, {run});
        if (!result) return false;
        if (PQntuples(result.get()) == 1) {
            found->emplace(cell(result, 0, 0), cell(result, 0, 1));
            owners_.emplace(run, **found);
        }
        return true;
    }

    // true when the run belongs to the station and meter (outcome kStored) or another
    // (kAnotherOwner), or is new and now theirs; false when the store fails or refuses the row.
    bool claim_run(const std::string& run, const std::string& station, const std::string& meter,
                   int group, int address, PutOutcome& outcome) {
        std::optional<std::pair<std::string, std::string>> known;
        if (!owner(run, &known)) return false;
        if (!known) {
            const Result made =
                run_sql(kKnownRun, {text_or_null(run), text_or_null(station), text_or_null(meter),
                                    std::to_string(group), std::to_string(address)});
            if (!made) return false;
            if (PQntuples(made.get()) == 1) {
                owners_.emplace(run, std::pair{station, meter});
                claimed_ = run;
                return true;
            }
            if (!owner(run, &known) || !known) return false;  // made by another collector
        }
        if (known->first != station || known->second != meter) {
            outcome.kind = PutOutcome::Kind::kAnotherOwner;
            outcome.detail = owner_text(*known);
        }
        return true;
    }

    bool put_run(const RunMessage& r, PutOutcome& outcome) {
        if (!claim_run(r.run, r.station, r.meter, r.group, r.address, outcome)) return false;
        if (outcome.kind != PutOutcome::Kind::kStored) return true;
        Params params{text_or_null(r.run), text_or_null(r.station), text_or_null(r.meter),
                      std::to_string(r.group), std::to_string(r.address)};
        for (const std::string* text :
             {&r.tool, &r.start, &r.where, &r.line, &r.limits, &r.source, &r.end, &r.ended})
            params.push_back(text_or_null(*text));
        params.push_back(r.end.empty() ? std::nullopt
                                       : std::optional<std::string>(std::to_string(r.readings)));
        return run_sql(kInsertRun, params) != nullptr;
    }

    // The batch in one go: the runs and the owners in order, then the readings in statements
    // of kRowsPerInsert. false on any failure (refused_ when a row was refused).
    bool put_together(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>& outcomes) {
        std::vector<std::size_t> readings;  // the indexes of the readings to insert
        for (std::size_t i = 0; i < batch.size(); ++i) {
            PutOutcome& outcome = outcomes[i];
            if (const auto* run = std::get_if<RunMessage>(&batch[i])) {
                if (!put_run(*run, outcome)) return false;
                continue;
            }
            const auto& r = std::get<ReadingMessage>(batch[i]);
            if (!claim_run(r.run, r.station, r.meter, r.group, r.address, outcome)) return false;
            if (outcome.kind == PutOutcome::Kind::kStored) readings.push_back(i);
        }
        for (std::size_t first = 0; first < readings.size(); first += kRowsPerInsert) {
            const std::size_t last = std::min(readings.size(), first + kRowsPerInsert);
            if (!insert_readings(batch,
                                 {readings.begin() + static_cast<long>(first),
                                  readings.begin() + static_cast<long>(last)},
                                 outcomes)) {
                return false;
            }
        }
        return true;
    }

    // One multi-row insert of the first reading of each run and seq; those it did not take,
    // and the later ones of the batch, are duplicates or conflicts of what is stored.
    bool insert_readings(const std::vector<BatchMessage>& batch,
                         const std::vector<std::size_t>& indexes,
                         std::vector<PutOutcome>& outcomes) {
        std::string sql = kInsertReadingsHead;
        Params params;
        params.reserve(indexes.size() * kReadingParams);
        std::map<std::pair<std::string, std::int64_t>, bool> firsts;  // run, seq: taken
        std::vector<std::size_t> inserted;  // the indexes sent in the insert
        std::vector<std::size_t> compared;  // the indexes to compare with what is stored
        for (const std::size_t i : indexes) {
            const auto& r = std::get<ReadingMessage>(batch[i]);
            if (!firsts.emplace(std::pair{r.run, r.seq}, false).second) {
                compared.push_back(i);
                continue;
            }
            inserted.push_back(i);
            sql += params.empty() ? "(" : ", (";
            for (int k = 1; k <= kReadingParams; ++k) {
                sql += '$';
                sql += std::to_string(params.size() + static_cast<std::size_t>(k));
                sql += k < kReadingParams ? ", " : ")";
            }
            add_insert_params(r, params);
        }
        sql += kInsertReadingsTail;
        sql += kMergeCells;
        sql += ") SELECT run, seq FROM inserted";
        const Result result = run_sql(sql, params);
        if (!result) return false;
        for (int row = 0; row < PQntuples(result.get()); ++row)
            firsts[{cell(result, row, 0), std::stoll(cell(result, row, 1))}] = true;
        for (const std::size_t i : inserted) {
            const auto& r = std::get<ReadingMessage>(batch[i]);
            if (!firsts[{r.run, r.seq}]) compared.push_back(i);
        }
        for (const std::size_t i : compared) {
            if (!compare_stored(std::get<ReadingMessage>(batch[i]), outcomes[i])) return false;
        }
        return true;
    }

    // The reading stored before with its run and seq: the same (a duplicate), or a conflict.
    bool compare_stored(const ReadingMessage& r, PutOutcome& outcome) {
        Params params;
        add_reading_params(r, params);
        const Result same = run_sql(kSameReading, params);
        if (!same) return false;
        if (PQntuples(same.get()) != 1) {
            failed_ = "cannot write " + uri_ + ": run " + r.run + " seq " + std::to_string(r.seq) +
                      " was neither stored nor found";
            return false;
        }
        outcome.kind =
            cell(same, 0, 0) == "t" ? PutOutcome::Kind::kDuplicate : PutOutcome::Kind::kConflict;
        return true;
    }

    // Message by message, each in a savepoint of its own: a row the store refuses is undone
    // alone and left out; false (the batch fails) for any other failure.
    bool put_alone(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>& outcomes) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (!command("SAVEPOINT message")) return false;
            claimed_.clear();
            refused_ = false;
            bool ok = false;
            if (const auto* run = std::get_if<RunMessage>(&batch[i])) {
                ok = put_run(*run, outcomes[i]);
            } else {
                const auto& r = std::get<ReadingMessage>(batch[i]);
                ok = claim_run(r.run, r.station, r.meter, r.group, r.address, outcomes[i]) &&
                     (outcomes[i].kind != PutOutcome::Kind::kStored ||
                      insert_readings(batch, {i}, outcomes));
            }
            if (!ok && !refused_) return false;
            if (!ok) {
                outcomes[i] = {PutOutcome::Kind::kRefused, refusal_};
                if (!claimed_.empty()) owners_.erase(claimed_);  // its run row is undone too
                if (!command("ROLLBACK TO SAVEPOINT message")) return false;
            }
            if (!command("RELEASE SAVEPOINT message")) return false;
        }
        return true;
    }

    static SummaryCell read_cell(const Result& result, int row) {
        SummaryCell c;
        c.station = cell(result, row, 0);
        c.meter = cell(result, row, 1);
        c.limits = cell(result, row, 2);
        c.status = std::stoi(cell(result, row, 3));
        c.verdict = cell(result, row, 4);
        c.readings = std::stoll(cell(result, row, 5));
        c.good = std::stoll(cell(result, row, 6));
        c.mean_ohm = std::stod(cell(result, row, 7));
        c.m2_ohm = std::stod(cell(result, row, 8));
        c.last_seen = cell(result, row, 9);
        if (PQgetisnull(result.get(), row, 10) == 0) {
            c.last_value = std::stod(cell(result, row, 10));
            c.last_unit = cell(result, row, 11);
        }
        return c;
    }

    const std::string uri_;  // as given: it carries no password
    const std::optional<std::string> password_;
    StoreUse use_ = StoreUse::kCollect;
    PGconn* conn_ = nullptr;
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> owners_;  // by run
    KnownWholeRuns known_whole_;
    std::string claimed_;   // the run whose row the message in hand made, if it made one
    std::string failed_;    // the sentence of the failure that fails the batch
    bool refused_ = false;  // the last failed statement refused a row
    std::string refusal_;   // PostgreSQL's reason for it
};

// The userinfo of a postgresql:// URI carries a password ("user:secret@"), or its query does.
bool uri_has_password(const std::string& uri) {
    const std::size_t start = uri.find("://");
    if (start == std::string::npos) return false;
    const std::size_t end = uri.find_first_of("/?", start + 3);
    const std::string authority =
        uri.substr(start + 3, end == std::string::npos ? end : end - start - 3);
    const std::size_t at = authority.rfind('@');
    if (at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos)
        return true;
    const std::size_t query = uri.find('?');
    if (query == std::string::npos) return false;
    std::string rest = "&" + uri.substr(query + 1);
    for (char& c : rest)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return rest.find("&password=") != std::string::npos;
}

// The first line of the file, which only its owner may read (as ssh asks of a key).
std::optional<std::string> read_password_file(const std::string& path, std::string* error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot read the database password from " + path + ": no such file";
        return std::nullopt;
    }
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *error = "the database password file " + path +
                 " may be read by others than its owner: chmod 600 it";
        return std::nullopt;
    }
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        *error = "cannot read the database password from " + path;
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

std::unique_ptr<ReadingStore> open_postgres_store(const std::string& db, StoreUse use,
                                                  const StoreAccess& access, std::string* error) {
    if (uri_has_password(db)) {
        *error =
            "the --db URI carries a password, which any user of this machine could read "
            "in the process list: give it in --db-password-file FILE (chmod 600), in "
            "~/.pgpass or PGPASSFILE, or in PGPASSWORD";
        return nullptr;
    }
    std::optional<std::string> password;
    if (!access.password_file.empty()) {
        password = read_password_file(access.password_file, error);
        if (!password) return nullptr;
    }
    auto store = std::make_unique<PostgresStore>(db, std::move(password));
    if (!store->open(use, error)) return nullptr;
    return store;
}

}  // namespace tavrin::fleet
