// The SQLite backend: one table of runs, one of readings (one row per run and sequence number),
// a WAL journal, one immediate transaction per batch.
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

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

// A run's owner: the station and meter of its first message.
constexpr const char* kRunOwner = "SELECT station, meter FROM runs WHERE run = ?1";

// A run first seen through its readings: the run message may come later, or never.
constexpr const char* kKnownRun =
    "INSERT INTO runs (run, station, meter, grp, address) VALUES (?1, ?2, ?3, ?4, ?5)";

// The end message fills in the end; a start message seen again later leaves it. The station and
// meter are the owner's (the owner was checked before).
constexpr const char* kInsertRun = R"sql(
INSERT INTO runs (run, station, meter, grp, address, tool, start, location, line, limits, source,
                  end, ended, readings)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)
ON CONFLICT (run) DO UPDATE SET
  grp = excluded.grp, address = excluded.address, tool = excluded.tool, start = excluded.start,
  location = excluded.location, line = excluded.line, limits = excluded.limits,
  source = excluded.source, end = COALESCE(excluded.end, runs.end),
  ended = COALESCE(excluded.ended, runs.ended),
  readings = COALESCE(excluded.readings, runs.readings)
)sql";

// Only a reading new by run and seq goes in; a NOT NULL failure is an error, never ignored.
constexpr const char* kInsertReading =
    "INSERT INTO readings (run, seq, station, meter, grp, address, time, value, unit, status, "
    "status_name, verdict, source) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
    "?13) ON CONFLICT (run, seq) DO NOTHING";

// 1 when the stored reading of the run and seq is the same as the one bound.
constexpr const char* kSameReading =
    "SELECT station IS ?3 AND meter IS ?4 AND grp IS ?5 AND address IS ?6 AND time IS ?7 AND "
    "value IS ?8 AND unit IS ?9 AND status IS ?10 AND status_name IS ?11 AND verdict IS ?12 AND "
    "source IS ?13 FROM readings WHERE run = ?1 AND seq = ?2";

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

// A run's owner, end and the extent of its readings.
constexpr const char* kRunExtent =
    "SELECT r.station, r.meter, r.ended IS NOT NULL, COALESCE(r.readings, 0), COUNT(g.seq), "
    "COALESCE(MIN(g.seq), 0), COALESCE(MAX(g.seq), 0) FROM runs AS r LEFT JOIN readings AS g "
    "ON g.run = r.run WHERE r.run = ?1 GROUP BY r.run";
// The holes between a run's stored seqs, in order: FIRST, LAST of each.
constexpr const char* kRunHoles =
    "SELECT seq + 1, next - 1 FROM (SELECT seq, LEAD(seq) OVER (ORDER BY seq) AS next "
    "FROM readings WHERE run = ?1) WHERE next > seq + 1 ORDER BY seq";
// The runs whose end has not come, or that have fewer readings than their end counted.
constexpr const char* kUnfinishedRuns =
    "SELECT run FROM runs AS r WHERE r.ended IS NULL OR "
    "(SELECT COUNT(*) FROM readings WHERE run = r.run) < r.readings ORDER BY run";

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

class SqliteStore final : public ReadingStore {
  public:
    static std::unique_ptr<ReadingStore> open(const std::string& path, StoreUse use,
                                              std::string* error) {
        std::unique_ptr<SqliteStore> store(new SqliteStore);
        store->path_ = path;
        const bool ok = use == StoreUse::kCollect ? store->open_for_collect(error)
                                                  : store->open_read_only(error);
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

    bool holdings(const std::string& run, RunHoldings* holdings, std::string* error) override {
        *holdings = {};
        sqlite3_stmt* extent = cached(kRunExtent);
        sqlite3_stmt* holes = cached(kRunHoles);
        if (extent == nullptr || holes == nullptr) {
            *error = failure("cannot read");
            return false;
        }
        bind_text(extent, 1, run);
        int rc = sqlite3_step(extent);
        if (rc == SQLITE_ROW) {
            holdings->run = run;
            holdings->station = column_text(extent, 0);
            holdings->meter = column_text(extent, 1);
            holdings->ended = sqlite3_column_int(extent, 2) != 0;
            holdings->readings = holdings->ended ? sqlite3_column_int64(extent, 3) : 0;
            holdings->stored = sqlite3_column_int64(extent, 4);
            const std::int64_t lowest = sqlite3_column_int64(extent, 5);
            holdings->highest = sqlite3_column_int64(extent, 6);
            if (lowest > 1) holdings->missing.push_back({1, lowest - 1});
            rc = SQLITE_DONE;
        }
        sqlite3_reset(extent);
        sqlite3_clear_bindings(extent);
        if (rc == SQLITE_DONE && !holdings->run.empty()) rc = read_holes(run, holes, holdings);
        if (rc != SQLITE_DONE) {
            *error = failure("cannot read");
            return false;
        }
        return true;
    }

    bool unfinished_runs(std::vector<std::string>* runs, std::string* error) override {
        runs->clear();
        sqlite3_stmt* statement = cached(kUnfinishedRuns);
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

    // The holes between the stored seqs, then the tail up to the end's count; through follows.
    static int read_holes(const std::string& run, sqlite3_stmt* holes, RunHoldings* holdings) {
        bind_text(holes, 1, run);
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(holes)) == SQLITE_ROW)
            holdings->missing.push_back(
                {sqlite3_column_int64(holes, 0), sqlite3_column_int64(holes, 1)});
        sqlite3_reset(holes);
        sqlite3_clear_bindings(holes);
        if (holdings->stored == 0) holdings->missing.clear();
        const std::int64_t after = holdings->highest + 1;
        if (holdings->readings >= after) holdings->missing.push_back({after, holdings->readings});
        holdings->through =
            holdings->missing.empty() ? holdings->highest : holdings->missing.front().first - 1;
        return rc;
    }

    // A statement of the readers, prepared at its first use (a read-only store prepares no
    // writer); nullptr when it cannot be.
    sqlite3_stmt* cached(const char* sql) {
        auto& statement = readers_[sql];
        if (statement == nullptr &&
            sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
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
        return prepare(error);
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
        char* message = nullptr;
        if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
            *error = path_ + " cannot hold the collector's tables: " +
                     (message != nullptr ? message : "unknown error");
            sqlite3_free(message);
            return false;
        }
        const std::pair<const char*, sqlite3_stmt**> statements[] = {
            {kInsertReading, &insert_reading_}, {kSameReading, &same_reading_},
            {kInsertRun, &insert_run_},         {kKnownRun, &known_run_},
            {kRunOwner, &run_owner_},           {"SAVEPOINT message", &savepoint_},
            {"RELEASE message", &release_},     {"ROLLBACK TO message", &rollback_to_},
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

    int put_reading(const ReadingMessage& r, PutOutcome& outcome) {
        int rc = claim_run(r.run, r.station, r.meter, r.group, r.address, outcome);
        if (rc != SQLITE_DONE || outcome.kind != PutOutcome::Kind::kStored) return rc;
        bind_reading(insert_reading_, r);
        if ((rc = run_once(insert_reading_)) != SQLITE_DONE) return rc;
        if (sqlite3_changes(db_) == 1) return SQLITE_DONE;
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
    sqlite3_stmt* same_reading_ = nullptr;
    sqlite3_stmt* insert_run_ = nullptr;
    sqlite3_stmt* known_run_ = nullptr;
    sqlite3_stmt* run_owner_ = nullptr;
    sqlite3_stmt* savepoint_ = nullptr;
    sqlite3_stmt* release_ = nullptr;
    sqlite3_stmt* rollback_to_ = nullptr;
    const std::array<sqlite3_stmt**, 8> statements_{&insert_reading_, &same_reading_, &insert_run_,
                                                    &known_run_,      &run_owner_,    &savepoint_,
                                                    &release_,        &rollback_to_};
    std::map<std::string, std::pair<std::string, std::string>, std::less<>> owners_;  // by run
    std::map<const char*, sqlite3_stmt*> readers_;  // by their SQL text's address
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
