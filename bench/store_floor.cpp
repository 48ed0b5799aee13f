// Readings stored per second through the collector's store (put and commit per batch) against
// the floor of the same database: a minimal program inserting the same rows, in the same
// batches, into a table of the same columns and indexes (SQLite: one prepared INSERT per row;
// PostgreSQL: one multi-row INSERT ... ON CONFLICT DO NOTHING per batch), one transaction each.
//   tavrin_bench_store_floor DB [--readings N] [--batch B] [--password-file FILE]
// DB: an SQLite file to make (and a second one beside it for the floor), or a postgresql:// URI
// of an empty database (the floor writes the table floor_readings there).
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef TAVRIN_POSTGRESQL_BUILT
#include <libpq-fe.h>
#endif

#include "store.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::fleet::ReadingMessage;

// The three %s are the type of time, then those of value and value_ohm. The inserts name no
// columns, so their fourteen values must follow this order exactly. "group" is quoted because it
// is a reserved word in SQL.
constexpr const char* kColumns =
    "(run text NOT NULL, seq bigint NOT NULL, station text NOT NULL, meter text NOT NULL, "
    "\"group\" integer NOT NULL, address integer NOT NULL, time %s NOT NULL, value %s, "
    "unit text, value_ohm %s, status integer NOT NULL, status_name text, verdict text, "
    "source text, PRIMARY KEY (run, seq))";

// A row follows from seq alone, so both sides can make the same rows separately. Readings are
// dealt out to eight stations with a run each: seq 17 gives st-1, bench-run-1 and r.seq 3. The
// pair of run and r.seq never repeats, so ON CONFLICT finds nothing to drop in a fresh table.
ReadingMessage reading(std::int64_t seq) {
    ReadingMessage r;
    r.station = "st-" + std::to_string(seq % 8);
    r.meter = "simulated";
    r.run = "bench-run-" + std::to_string(seq % 8);
    r.seq = seq / 8 + 1;
    // Readings lie 10 ms apart: seq 12345 gives 123450 ms, written as 00:02:03.450. The hour wraps
    // at 24 with the date fixed, so times repeat after 8640000 readings while the keys stay
    // unique.
    const std::int64_t ms = seq * 10;
    std::array<char, 40> time{};
    std::snprintf(time.data(), time.size(), "2026-12-30T%02d:%02d:%02d.%03dZ",
                  static_cast<int>(ms / 3600000 % 24), static_cast<int>(ms / 60000 % 60),
                  static_cast<int>(ms / 1000 % 60), static_cast<int>(ms % 1000));
    r.time = time.data();
    r.value = 12.345 + static_cast<double>(seq % 100) * 1e-4;
    r.unit = "mOHM";
    r.status_name = "TAVRIN_OK";
    r.verdict = "PASS";
    r.source = "simulated";
    return r;
}

// SQLite's readings table is WITHOUT ROWID, as the store's.
std::string table_sql(const char* name, const char* time, const char* real, bool sqlite) {
    // snprintf cuts what does not fit without failing, so longer columns or type names need this
    // size checked again.
    std::array<char, 600> columns{};
    std::snprintf(columns.data(), columns.size(), kColumns, time, real, real);
    std::string sql = "CREATE TABLE ";
    sql += name;
    sql += " ";
    sql += columns.data();
    // WITHOUT ROWID keeps the rows in the primary key's own tree; PostgreSQL has no such clause.
    if (sqlite) sql += " WITHOUT ROWID";
    // The result holds three statements, so it must go to a call that runs several at once, as
    // sqlite3_exec and PQexec do. The index names are built from the table's name, for example
    // floor_readings_station_time.
    sql += "; CREATE INDEX ";
    sql += name;
    sql += "_station_time ON ";
    sql += name;
    sql += " (station, time); CREATE INDEX ";
    sql += name;
    sql += "_time ON ";
    sql += name;
    sql += " (time);";
    return sql;
}

// Seventeen significant digits bring any finite double back unchanged when the text is parsed, so
// sending values to PostgreSQL as text loses nothing.
std::string number17(double value) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.17g", value);
    return text.data();
}

// The clock is read inside this call, so callers make it right after the last commit and before
// they close anything.
double rate(std::size_t readings, Clock::time_point start) {
    return static_cast<double>(readings) /
           std::chrono::duration<double>(Clock::now() - start).count();
}

// Through the store interface, as the collector writes.
double store_rate(const std::string& db, const tavrin::fleet::StoreAccess& access,
                  std::size_t readings, std::size_t batch_size) {
    std::string error;
    auto store = tavrin::fleet::open_store(db, tavrin::fleet::StoreUse::kCollect, &error, access);
    if (!store) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::exit(1);
    }
    // The store is opened before the clock starts, so the time for that is not counted.
    const auto start = Clock::now();
    std::vector<tavrin::fleet::PutOutcome> outcomes;
    for (std::size_t first = 0; first < readings; first += batch_size) {
        std::vector<tavrin::fleet::BatchMessage> batch;
        // The rows are made inside the timed part, as both floors do, so each side bears that
        // cost. The last batch may be shorter: 2500 readings in batches of 1000 give 1000, 1000
        // and 500.
        for (std::size_t i = first; i < first + batch_size && i < readings; ++i)
            batch.emplace_back(reading(static_cast<std::int64_t>(i)));
        // commit runs only after a put that succeeded; a failure of either ends the program, so no
        // rate is printed for a partial run.
        if (!store->put(batch, &outcomes, &error) || !store->commit(&error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
    }
    return rate(readings, start);
}

// An INSERT that has run to its end gives SQLITE_DONE, not SQLITE_OK, so both pass. Any other code
// exits here, which is why callers ignore the result.
bool sqlite_ok(sqlite3* db, int rc) {
    if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
    std::fprintf(stderr, "sqlite floor: %s\n", sqlite3_errmsg(db));
    std::exit(1);
}

double sqlite_floor(const std::string& path, std::size_t readings, std::size_t batch_size) {
    sqlite3* db = nullptr;
    sqlite_ok(db, sqlite3_open(path.c_str(), &db));
    // In WAL mode with synchronous NORMAL a commit does not wait for a disk sync, which would
    // otherwise dominate the time of small batches. The plain CREATE TABLE fails if the file
    // already holds a readings table.
    const std::string schema = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; " +
                               table_sql("readings", "TEXT", "REAL", true);
    sqlite_ok(db, sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr));
    sqlite3_stmt* insert = nullptr;
    // The statement is parsed once and run again for each row; ?1 to ?14 match the columns by
    // position.
    sqlite_ok(db, sqlite3_prepare_v2(db,
                                     "INSERT INTO readings VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                                     "?8, ?9, ?10, ?11, ?12, ?13, ?14) ON CONFLICT DO NOTHING",
                                     -1, &insert, nullptr));
    const auto start = Clock::now();
    for (std::size_t first = 0; first < readings; first += batch_size) {
        // IMMEDIATE takes the write lock at once instead of at the first INSERT.
        sqlite_ok(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
        for (std::size_t i = first; i < first + batch_size && i < readings; ++i) {
            const ReadingMessage r = reading(static_cast<std::int64_t>(i));
            // SQLite numbers parameters from 1, hence the increment before each use. Adding or
            // moving a bind shifts all those after it.
            int k = 0;
            // SQLITE_TRANSIENT makes SQLite copy the text. Bindings outlive sqlite3_reset, while r
            // is gone at the end of this turn.
            sqlite3_bind_text(insert, ++k, r.run.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, ++k, r.seq);
            for (const std::string* text : {&r.station, &r.meter})
                sqlite3_bind_text(insert, ++k, text->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, ++k, r.group);
            sqlite3_bind_int(insert, ++k, r.address);
            sqlite3_bind_text(insert, ++k, r.time.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, ++k, *r.value);
            sqlite3_bind_text(insert, ++k, r.unit.c_str(), -1, SQLITE_TRANSIENT);
            // value_ohm is the milliohm value in ohms: 12.345 becomes 0.012345.
            sqlite3_bind_double(insert, ++k, *r.value * 1e-3);
            sqlite3_bind_int(insert, ++k, r.status);
            for (const std::string* text : {&r.status_name, &r.verdict, &r.source})
                sqlite3_bind_text(insert, ++k, text->c_str(), -1, SQLITE_TRANSIENT);
            sqlite_ok(db, sqlite3_step(insert));
            // A statement that has been stepped must be reset before it can be bound again.
            sqlite3_reset(insert);
        }
        sqlite_ok(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    }
    // Taken before the close, since closing the last connection may copy the WAL back into the
    // database.
    const double per_second = rate(readings, start);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return per_second;
}

#ifdef TAVRIN_POSTGRESQL_BUILT
// Takes over the result and frees it, so the status is read first. The error text belongs to the
// connection and outlives PQclear. A null result counts as a fatal error.
void pg_ok(PGconn* conn, PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    std::fprintf(stderr, "postgresql floor: %s", PQerrorMessage(conn));
    std::exit(1);
}

// One statement per batch: the rows as literal-free parameters, the way a hand-written client
// would send them.
void pg_insert_batch(PGconn* conn, std::size_t first, std::size_t last) {
    std::string sql = "INSERT INTO floor_readings VALUES ";
    std::vector<std::string> texts;
    texts.reserve((last - first) * 14);
    for (std::size_t i = first; i < last; ++i) {
        const ReadingMessage r = reading(static_cast<std::int64_t>(i));
        // Parameters are numbered across the whole statement: the first row has $1 to $14, and the
        // second starts with p = 14 and has $15 to $28.
        const int p = static_cast<int>(texts.size());
        if (i > first) sql += ", ";
        sql += "(";
        for (int k = 1; k <= 14; ++k) {
            sql += "$" + std::to_string(p + k);
            if (k < 14) sql += ", ";
        }
        sql += ")";
        for (std::string text : {r.run, std::to_string(r.seq), r.station, r.meter,
                                 std::to_string(r.group), std::to_string(r.address), r.time,
                                 number17(*r.value), r.unit, number17(*r.value * 1e-3),
                                 std::to_string(r.status), r.status_name, r.verdict, r.source})
            texts.push_back(std::move(text));
    }
    sql += " ON CONFLICT DO NOTHING";
    // The pointers are collected only once texts is complete, because a vector that grows may move
    // its strings and leave earlier pointers dangling.
    std::vector<const char*> values;
    values.reserve(texts.size());
    for (const std::string& text : texts)
        values.push_back(text.c_str());
    // With no types given the server infers them from the columns, and the values go as text. A
    // statement can carry 65535 parameters; 1000 rows need 14000.
    pg_ok(conn, PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                             values.data(), nullptr, nullptr, 0));
}

double pg_floor(const std::string& uri, const std::string& password, std::size_t readings,
                std::size_t batch_size) {
    // Without a password the null key ends the list early, so the empty value beside it is not
    // read. The final 1 lets dbname hold a whole connection URI.
    const char* keys[] = {"dbname", password.empty() ? nullptr : "password", nullptr};
    const char* values[] = {uri.c_str(), password.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "postgresql floor: %s", PQerrorMessage(conn));
        std::exit(1);
    }
    // The table of an earlier run is dropped first. Raising the message level silences the notice
    // that PostgreSQL gives when there is none to drop.
    pg_ok(conn, PQexec(conn,
                       "SET client_min_messages = warning; SET TIME ZONE 'UTC'; "
                       "DROP TABLE IF EXISTS floor_readings"));
    pg_ok(conn,
          PQexec(conn,
                 table_sql("floor_readings", "timestamptz", "double precision", false).c_str()));
    const auto start = Clock::now();
    // As many rows per statement as the store sends (it splits a batch at 1000).
    constexpr std::size_t kRowsPerStatement = 1000;
    // A batch is one transaction, though it may take several statements: a batch of 2500 rows is
    // sent as 1000, 1000 and 500 between one BEGIN and one COMMIT.
    for (std::size_t first = 0; first < readings; first += batch_size) {
        const std::size_t last = std::min(readings, first + batch_size);
        pg_ok(conn, PQexec(conn, "BEGIN"));
        for (std::size_t part = first; part < last; part += kRowsPerStatement)
            pg_insert_batch(conn, part, std::min(last, part + kRowsPerStatement));
        pg_ok(conn, PQexec(conn, "COMMIT"));
    }
    const double per_second = rate(readings, start);
    PQfinish(conn);
    return per_second;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DB [--readings N] [--batch B] [--password-file FILE]\n",
                     argv[0]);
        return 2;
    }
    const std::string db = argv[1];
    std::size_t readings = 100000;
    std::size_t batch = 1000;
    tavrin::fleet::StoreAccess access;
    // Options are read as pairs of name and value, so a last name without a value ends the loop.
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--readings") readings = std::stoul(argv[i + 1]);
        if (option == "--batch") batch = std::stoul(argv[i + 1]);
        if (option == "--password-file") access.password_file = argv[i + 1];
    }
    const bool server = tavrin::fleet::is_server_store(db);
    // The store's run is over before the floor's begins, so the two do not compete for the disk or
    // the server.
    const double through_store = store_rate(db, access, readings, batch);
    double floor = 0.0;
    if (!server) {
        floor = sqlite_floor(db + ".floor", readings, batch);
    } else {
#ifdef TAVRIN_POSTGRESQL_BUILT
        // Only the first line of the password file is used, without its line end.
        std::string password;
        if (!access.password_file.empty())
            std::getline(std::ifstream(access.password_file), password);
        floor = pg_floor(db, password, readings, batch);
#else
        std::fprintf(stderr, "this tavrin was built without PostgreSQL\n");
        return 1;
#endif
    }
    const char* name = server ? "PostgreSQL" : "SQLite";
    std::printf(
        "%s: %zu readings in batches of %zu: the store %.0f readings/s, the floor %.0f "
        "readings/s\n",
        name, readings, batch, through_store, floor);
    // The last figure is the store's share of the floor's speed: 80000 against 100000 readings/s
    // prints ×0.80.
    std::printf(
        "row: | readings/s stored, %s, batches of %zu, store / floor | %.0f | %.0f | "
        "×%.2f |\n",
        name, batch, through_store, floor, through_store / floor);
    return 0;
}
