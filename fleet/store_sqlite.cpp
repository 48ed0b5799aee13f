// The SQLite backend: one table of runs, one of readings (one row per run and sequence number),
// a WAL journal, one immediate transaction per batch.
#include <sqlite3.h>
#include <unistd.h>

#include "store_backend.h"

namespace tavrin::fleet {
namespace {

constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS runs (
  run TEXT PRIMARY KEY,
  station TEXT NOT NULL,
  meter TEXT NOT NULL,
  grp INTEGER,
  address INTEGER,
  tool TEXT,
  start TEXT,
  location TEXT,
  line TEXT,
  limits TEXT,
  source TEXT,
  end TEXT,
  ended TEXT,
  readings INTEGER
);
CREATE TABLE IF NOT EXISTS readings (
  run TEXT NOT NULL,
  seq INTEGER NOT NULL,
  station TEXT NOT NULL,
  meter TEXT NOT NULL,
  grp INTEGER NOT NULL,
  address INTEGER NOT NULL,
  time TEXT NOT NULL,
  value REAL,
  unit TEXT,
  status INTEGER NOT NULL,
  status_name TEXT,
  verdict TEXT,
  source TEXT,
  PRIMARY KEY (run, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS readings_station_time ON readings (station, time);
)sql";

// A run first seen through its readings: the run message may come later, or never.
constexpr const char* kKnownRun =
    "INSERT OR IGNORE INTO runs (run, station, meter, grp, address) VALUES (?1, ?2, ?3, ?4, ?5)";

// The end message fills in the end; a start message seen again later leaves it.
constexpr const char* kInsertRun = R"sql(
INSERT INTO runs (run, station, meter, grp, address, tool, start, location, line, limits, source,
                  end, ended, readings)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT (run) DO UPDATE SET
  station = excluded.station, meter = excluded.meter, grp = excluded.grp,
  address = excluded.address, tool = excluded.tool, start = excluded.start,
  location = excluded.location, line = excluded.line, limits = excluded.limits,
  source = excluded.source, end = COALESCE(excluded.end, runs.end),
  ended = COALESCE(excluded.ended, runs.ended),
  readings = COALESCE(excluded.readings, runs.readings)
)sql";

constexpr const char* kInsertReading =
    "INSERT OR IGNORE INTO readings (run, seq, station, meter, grp, address, time, value, unit, "
    "status, status_name, verdict, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12, ?13)";

// The summary's three queries: the totals, the failures by code, the last good value.
constexpr const char* kTotals =
    "SELECT station, meter, COUNT(*), SUM(status <> 0), SUM(verdict = 'FAIL'), MAX(time) "
    "FROM readings GROUP BY station, meter";
constexpr const char* kCodes =
    "SELECT station, meter, status, COUNT(*) FROM readings WHERE status <> 0 "
    "GROUP BY station, meter, status ORDER BY station, meter, status";
constexpr const char* kLast =
    "SELECT station, meter, value, unit FROM readings AS r WHERE status = 0 AND time = "
    "(SELECT MAX(time) FROM readings WHERE station = r.station AND meter = r.meter AND "
    "status = 0) ORDER BY seq";

void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(statement, index);
    } else {
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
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

class SqliteStore final : public ReadingStore {
  public:
    static std::unique_ptr<ReadingStore> open(const std::string& path, std::string* error) {
        std::unique_ptr<SqliteStore> store(new SqliteStore);
        store->path_ = path;
        if (sqlite3_open_v2(path.c_str(), &store->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK) {
            *error = store->failure("cannot open");
            return nullptr;
        }
        sqlite3_busy_timeout(store->db_, 5000);
        if (!store->prepare(error)) return nullptr;
        return store;
    }

    ~SqliteStore() override {
        sqlite3_finalize(insert_reading_);
        sqlite3_finalize(insert_run_);
        sqlite3_finalize(known_run_);
        sqlite3_close(db_);
    }
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool put(const std::vector<RunMessage>& runs, const std::vector<ReadingMessage>& readings,
             long* stored, std::string* error) override {
        *stored = 0;
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            *error = failure("cannot write");
            return false;
        }
        if (put_runs(runs) && put_readings(readings, stored)) return true;
        roll_back(error);
        *stored = 0;
        return false;
    }

    bool commit(std::string* error) override {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return true;
        roll_back(error);
        return false;
    }

    bool summary(FleetSummary* summary, std::string* error) override {
        sqlite3_stmt* statement = nullptr;
        for (const char* sql : {kTotals, kCodes, kLast}) {
            if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
                *error = failure("cannot read");
                return false;
            }
            int rc = SQLITE_ROW;
            while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
                MeterSummary& row =
                    (*summary)[{column_text(statement, 0), column_text(statement, 1)}];
                read_summary_row(sql, statement, row);
            }
            sqlite3_finalize(statement);
            if (rc != SQLITE_DONE) {
                *error = failure("cannot read");
                return false;
            }
        }
        return true;
    }

  private:
    SqliteStore() = default;

    bool prepare(std::string* error) {
        char* message = nullptr;
        if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
            *error = path_ + " cannot hold the collector's tables: " +
                     (message != nullptr ? message : "unknown error");
            sqlite3_free(message);
            return false;
        }
        if (sqlite3_prepare_v2(db_, kInsertReading, -1, &insert_reading_, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, kInsertRun, -1, &insert_run_, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db_, kKnownRun, -1, &known_run_, nullptr) != SQLITE_OK) {
            *error = failure("cannot prepare the statements for");
            return false;
        }
        return true;
    }

    std::string failure(const std::string& what) const {
        return what + " " + path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    }

    // The sentence of the write that failed, then the transaction undone.
    void roll_back(std::string* error) {
        *error = failure("cannot write");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }

    bool put_runs(const std::vector<RunMessage>& runs) {
        for (const RunMessage& r : runs) {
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
            if (run_once(insert_run_) != SQLITE_DONE) return false;
        }
        return true;
    }

    bool put_readings(const std::vector<ReadingMessage>& readings, long* stored) {
        for (const ReadingMessage& r : readings) {
            bind_text(known_run_, 1, r.run);
            bind_text(known_run_, 2, r.station);
            bind_text(known_run_, 3, r.meter);
            sqlite3_bind_int(known_run_, 4, r.group);
            sqlite3_bind_int(known_run_, 5, r.address);
            if (run_once(known_run_) != SQLITE_DONE) return false;
            bind_text(insert_reading_, 1, r.run);
            sqlite3_bind_int64(insert_reading_, 2, r.seq);
            bind_text(insert_reading_, 3, r.station);
            bind_text(insert_reading_, 4, r.meter);
            sqlite3_bind_int(insert_reading_, 5, r.group);
            sqlite3_bind_int(insert_reading_, 6, r.address);
            bind_text(insert_reading_, 7, r.time);
            if (r.value) sqlite3_bind_double(insert_reading_, 8, *r.value);
            bind_text(insert_reading_, 9, r.unit);
            sqlite3_bind_int(insert_reading_, 10, r.status);
            bind_text(insert_reading_, 11, r.status_name);
            bind_text(insert_reading_, 12, r.verdict);
            bind_text(insert_reading_, 13, r.source);
            if (run_once(insert_reading_) != SQLITE_DONE) return false;
            *stored += sqlite3_changes(db_);
        }
        return true;
    }

    // One row of one of the summary's queries into the meter's summary.
    static void read_summary_row(const char* sql, sqlite3_stmt* statement, MeterSummary& row) {
        if (sql == kTotals) {
            row.readings = sqlite3_column_int64(statement, 2);
            row.failed = sqlite3_column_int64(statement, 3);
            row.limit_failures = sqlite3_column_int64(statement, 4);
            row.last_seen = column_text(statement, 5);
        } else if (sql == kCodes) {
            row.failed_by_code.emplace_back(sqlite3_column_int(statement, 2),
                                            sqlite3_column_int64(statement, 3));
        } else {
            row.last_value = sqlite3_column_double(statement, 2);
            row.last_unit = column_text(statement, 3);
        }
    }

    std::string path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_reading_ = nullptr;
    sqlite3_stmt* insert_run_ = nullptr;
    sqlite3_stmt* known_run_ = nullptr;
};

}  // namespace

std::unique_ptr<ReadingStore> open_sqlite_store(const std::string& db, StoreUse use,
                                                std::string* error) {
    if (use == StoreUse::kSummarise && access(db.c_str(), F_OK) != 0) {
        *error = "there is no database " + db + " to summarise";
        return nullptr;
    }
    return SqliteStore::open(db, error);
}

}  // namespace tavrin::fleet
