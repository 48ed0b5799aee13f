#include "store.h"

#include <sqlite3.h>

#include <array>
#include <cstdio>
#include <map>
#include <utility>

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

std::string number7(double value) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.7g", value);
    return text.data();
}

}  // namespace

std::unique_ptr<ReadingStore> ReadingStore::open(const std::string& path, std::string* error) {
    std::unique_ptr<ReadingStore> store(new ReadingStore);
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

bool ReadingStore::prepare(std::string* error) {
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

ReadingStore::~ReadingStore() {
    sqlite3_finalize(insert_reading_);
    sqlite3_finalize(insert_run_);
    sqlite3_finalize(known_run_);
    sqlite3_close(db_);
}

std::string ReadingStore::failure(const std::string& what) const {
    return what + " " + path_ + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
}

bool ReadingStore::store(const std::vector<RunMessage>& runs,
                         const std::vector<ReadingMessage>& readings, long* stored,
                         std::string* error) {
    *stored = 0;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = failure("cannot write");
        return false;
    }
    bool ok = true;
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
        if (run_once(insert_run_) != SQLITE_DONE) {
            ok = false;
            break;
        }
    }
    for (const ReadingMessage& r : readings) {
        if (!ok) break;
        bind_text(known_run_, 1, r.run);
        bind_text(known_run_, 2, r.station);
        bind_text(known_run_, 3, r.meter);
        sqlite3_bind_int(known_run_, 4, r.group);
        sqlite3_bind_int(known_run_, 5, r.address);
        if (run_once(known_run_) != SQLITE_DONE) {
            ok = false;
            break;
        }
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
        if (run_once(insert_reading_) != SQLITE_DONE) {
            ok = false;
            break;
        }
        *stored += sqlite3_changes(db_);
    }
    if (!ok) {
        *error = failure("cannot write");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        *stored = 0;
        return false;
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = failure("cannot write");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        *stored = 0;
        return false;
    }
    return true;
}

namespace {

// One station's meter in the summary.
struct SummaryRow {
    long readings = 0;
    long failed = 0;
    long limit_failures = 0;
    std::string last_seen;
    std::string last_value = "-";
    std::string by_code;
};

using SummaryRows = std::map<std::pair<std::string, std::string>, SummaryRow>;

std::vector<std::string> summary_table(const SummaryRows& rows) {
    std::vector<std::vector<std::string>> table{{"station", "meter", "readings", "failed",
                                                 "by code", "limit FAIL", "last value",
                                                 "last seen"}};
    for (const auto& [key, row] : rows) {
        table.push_back({key.first, key.second, std::to_string(row.readings),
                         std::to_string(row.failed), row.by_code.empty() ? "-" : row.by_code,
                         std::to_string(row.limit_failures), row.last_value, row.last_seen});
    }
    return table_lines(table);
}

}  // namespace

bool ReadingStore::summary(std::vector<std::string>* lines, std::string* error) {
    SummaryRows rows;
    const char* totals =
        "SELECT station, meter, COUNT(*), SUM(status <> 0), SUM(verdict = 'FAIL'), MAX(time) "
        "FROM readings GROUP BY station, meter";
    const char* codes =
        "SELECT station, meter, status, COUNT(*) FROM readings WHERE status <> 0 "
        "GROUP BY station, meter, status ORDER BY station, meter, status";
    const char* last =
        "SELECT station, meter, value, unit FROM readings AS r WHERE status = 0 AND time = "
        "(SELECT MAX(time) FROM readings WHERE station = r.station AND meter = r.meter AND "
        "status = 0) ORDER BY seq";
    sqlite3_stmt* statement = nullptr;
    for (const char* sql : {totals, codes, last}) {
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            *error = failure("cannot read");
            return false;
        }
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            SummaryRow& row = rows[{column_text(statement, 0), column_text(statement, 1)}];
            if (sql == totals) {
                row.readings = sqlite3_column_int64(statement, 2);
                row.failed = sqlite3_column_int64(statement, 3);
                row.limit_failures = sqlite3_column_int64(statement, 4);
                row.last_seen = column_text(statement, 5);
            } else if (sql == codes) {
                if (!row.by_code.empty()) row.by_code += ", ";
                row.by_code += std::to_string(sqlite3_column_int(statement, 2)) + ": " +
                               std::to_string(sqlite3_column_int64(statement, 3));
            } else {
                row.last_value =
                    number7(sqlite3_column_double(statement, 2)) + " " + column_text(statement, 3);
            }
        }
        sqlite3_finalize(statement);
        if (rc != SQLITE_DONE) {
            *error = failure("cannot read");
            return false;
        }
    }
    *lines = summary_table(rows);
    return true;
}

std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size());
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace tavrin::fleet
