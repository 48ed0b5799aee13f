// The store's contract, the same for every backend: SQLite in a temporary folder, and PostgreSQL
// on the server that pg_server.py starts for this test (TAVRIN_TEST_POSTGRES_URI; skipped
// without one).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifdef TAVRIN_POSTGRESQL_BUILT
#include <libpq-fe.h>
#endif

#include "store.h"
#include "summary.h"

namespace tavrin::fleet {
namespace {

using Kind = PutOutcome::Kind;

// The time follows from seq, taken as milliseconds after 15:41:00: seq 1 gives 15:41:00.001Z and
// seq 2500 gives 15:41:02.500Z. Tests rely on this to pick prune and window limits by seq. The
// seconds wrap at 60, so seq 60000 would read as 00.000 again and times would no longer rise with
// seq.
ReadingMessage reading(const std::string& run, std::int64_t seq,
                       const std::string& station = "st-a", double value = 12.345) {
    ReadingMessage r;
    r.station = station;
    r.meter = "m1";
    r.group = 1;
    r.address = 2;
    r.run = run;
    r.seq = seq;
    std::array<char, 40> time{};
    std::snprintf(time.data(), time.size(), "2026-12-30T15:41:%02d.%03dZ",
                  static_cast<int>(seq / 1000 % 60), static_cast<int>(seq % 1000));
    r.time = time.data();
    r.value = value;
    r.unit = "mOHM";
    r.status_name = "TAVRIN_OK";
    r.source = "simulated";
    return r;
}

// A reading without a value or unit. The status name stays the same whatever status is passed, so
// readings made with 300 and 305 differ in the number alone.
ReadingMessage failed_reading(const std::string& run, std::int64_t seq, int status) {
    ReadingMessage r = reading(run, seq);
    r.value.reset();
    r.unit.clear();
    r.status = status;
    r.status_name = "TAVRIN_E_OVERRANGE";
    return r;
}

// A run's start message: end, ended and readings are left as the type sets them. Tests that need
// an end message take this one and fill in those three fields.
RunMessage run_message(const std::string& run, const std::string& station = "st-a") {
    RunMessage m;
    m.run = run;
    m.station = station;
    m.meter = "m1";
    m.group = 1;
    m.address = 2;
    m.tool = "tavrin 1.8.0";
    m.start = "2026-12-30T15:40:00.000Z";
    m.where = "the simulated meter";
    m.source = "simulated";
    return m;
}

std::string temp_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the string's own buffer, so pattern holds the
    // real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// A fresh, empty database of the backend; "" and a reason in *skip where it cannot be had.
class Backend {
  public:
    explicit Backend(std::string name) : name_(std::move(name)) {}
    ~Backend() {
        // Only the SQLite branch of fresh() sets folder_; for PostgreSQL it stays empty and there
        // is nothing on disk to remove.
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    // A copy would hold the same folder_, and whichever object went first would delete the
    // database under the other.
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    std::string fresh(StoreAccess* access, std::string* skip) {
        if (name_ == "sqlite") {
            folder_ = temp_folder();
            return folder_ + "/readings.sqlite";
        }
        const char* uri = std::getenv("TAVRIN_TEST_POSTGRES_URI");
        const char* password = std::getenv("TAVRIN_TEST_POSTGRES_PASSWORD_FILE");
        // Both variables are needed: the URI says where to connect, and the password is read from
        // a file. With either one unset the test is skipped, not failed.
        if (uri == nullptr || password == nullptr) {
            *skip =
                "no PostgreSQL server (ctest starts one with tests/fleet/pg_server.py where "
                "postgresql-15 is installed)";
            return {};
        }
        access->password_file = password;
        // The server outlives a single test, so its tables are dropped here to give each test an
        // empty database. If that fails, the reason is already in *skip and the empty return makes
        // SetUp() skip.
        if (!drop_tables(uri, password, skip)) return {};
        return uri;
    }

  private:
    static bool drop_tables(const char* uri, const char* password_file, std::string* skip) {
#ifdef TAVRIN_POSTGRESQL_BUILT
        std::ifstream in(password_file);
        std::string password;
        // getline takes the first line without its newline, which would otherwise become part of
        // the password.
        std::getline(in, password);
        const char* keys[] = {"dbname", "password", nullptr};
        const char* values[] = {uri, password.c_str(), nullptr};
        // The last argument, 1, lets libpq expand the dbname value as a whole connection URI. The
        // password comes after it in the arrays, so it overrides one given in the URI.
        PGconn* conn = PQconnectdbParams(keys, values, 1);
        // DROP TABLE IF EXISTS sends a notice for each table that is absent, and libpq prints
        // notices to stderr by default. The empty callback keeps them out of the test output.
        PQsetNoticeProcessor(
            conn, [](void*, const char*) {}, nullptr);
        PGresult* result =
            PQexec(conn, "DROP TABLE IF EXISTS readings, runs, tavrin_schema, reading_cells");
        // A failed connection needs no check of its own: PQexec then gives a null result, which
        // PQresultStatus reports as a fatal error and PQclear accepts. The error text belongs to
        // conn, so it is copied before PQfinish.
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        if (!ok) *skip = std::string("cannot empty the database: ") + PQerrorMessage(conn);
        PQclear(result);
        PQfinish(conn);
        return ok;
#else
        (void)uri;
        (void)password_file;
        *skip = "this tavrin was built without PostgreSQL";
        return false;
#endif
    }

    std::string name_;
    std::string folder_;
};

// GoogleTest builds a new fixture for each test and parameter, so every test starts with its own
// Backend, an empty database and one open store.
class StoreContract : public testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        std::string skip;
        db_ = backend_.fresh(&access_, &skip);
        // GTEST_SKIP returns from SetUp() and the test body does not run, so no test sees a null
        // store_ for this reason.
        if (db_.empty()) GTEST_SKIP() << GetParam() << ": " << skip;
        store_ = open();
        ASSERT_TRUE(store_);
    }

    // Opens one more store on the fixture's database. Tests use it to look at the data through a
    // second store, or to reopen it after store_ is reset.
    std::unique_ptr<ReadingStore> open(StoreUse use = StoreUse::kCollect) {
        std::string error;
        auto store = open_store(db_, use, &error, access_);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // The outcomes' kinds of one batch, committed.
    std::vector<Kind> put(const std::vector<BatchMessage>& batch,
                          std::vector<PutOutcome>* outcomes = nullptr) {
        std::vector<PutOutcome> got;
        std::string error;
        EXPECT_TRUE(store_->put(batch, &got, &error)) << error;
        // Every batch sent through this helper is committed. A test about uncommitted data has to
        // call store_->put() itself.
        EXPECT_TRUE(store_->commit(&error)) << error;
        std::vector<Kind> kinds;
        for (const PutOutcome& outcome : got)
            kinds.push_back(outcome.kind);
        if (outcomes != nullptr) *outcomes = got;
        return kinds;
    }

    // A run the store doesn't know is not an error: the call succeeds and held.run stays empty,
    // which is how tests check that a run is absent.
    RunHoldings holdings(const std::string& run, ReadingStore* store = nullptr) {
        RunHoldings held;
        std::string error;
        EXPECT_TRUE((store != nullptr ? store : store_.get())->holdings(run, &held, &error))
            << error;
        return held;
    }

    std::vector<std::string> unfinished() {
        std::vector<std::string> runs;
        std::string error;
        EXPECT_TRUE(store_->unfinished_runs(&runs, &error)) << error;
        return runs;
    }

    // Declared before store_ and so destroyed after it: the store is closed before ~Backend()
    // removes the folder its database is in.
    Backend backend_{GetParam()};
    std::string db_;
    StoreAccess access_;
    std::unique_ptr<ReadingStore> store_;
};

TEST_P(StoreContract, HoldsWhatItWasGivenAndWhatItLacks) {
    EXPECT_EQ(put({run_message("r1"), reading("r1", 1), reading("r1", 2), reading("r1", 4),
                   reading("r1", 5)}),
              std::vector<Kind>(5, Kind::kStored));
    RunHoldings held = holdings("r1");
    EXPECT_EQ(held.run, "r1");
    EXPECT_EQ(held.station + "/" + held.meter, "st-a/m1");
    EXPECT_EQ(held.stored, 4);
    // through is the end of the unbroken stretch from seq 1. With 1, 2, 4 and 5 stored it is 2,
    // while highest is 5. As long as the run is open, gaps are counted only up to highest, so 3
    // alone is missing.
    EXPECT_EQ(held.through, 2);
    EXPECT_EQ(held.highest, 5);
    EXPECT_EQ(held.missing, (std::vector<SeqRange>{{3, 3}}));
    EXPECT_FALSE(held.ended);
    EXPECT_EQ(unfinished(), std::vector<std::string>{"r1"});

    RunMessage end = run_message("r1");
    end.end = "2026-12-30T15:42:00.000Z";
    end.ended = "complete";
    end.readings = 7;
    EXPECT_EQ(put({end, run_message("r1")}), std::vector<Kind>(2, Kind::kStored));
    held = holdings("r1");  // the start seen again after the end leaves the end
    EXPECT_TRUE(held.ended);
    EXPECT_EQ(held.readings, 7);
    // The end message announced 7 readings, so the missing ranges now reach past the highest
    // stored seq, 5, and take in 6 to 7.
    EXPECT_EQ(held.missing, (std::vector<SeqRange>{{3, 3}, {6, 7}}));
    EXPECT_EQ(put({reading("r1", 3), reading("r1", 6), reading("r1", 7)}),
              std::vector<Kind>(3, Kind::kStored));
    // An ended run counts as finished once every announced seq is stored; the batch above filled
    // 3, 6 and 7.
    EXPECT_TRUE(unfinished().empty());
    EXPECT_TRUE(holdings("r-unknown").run.empty());
}

TEST_P(StoreContract, DropsDuplicatesAndLeavesOutConflicts) {
    EXPECT_EQ(put({reading("r1", 1), failed_reading("r1", 2, 300)}),
              std::vector<Kind>(2, Kind::kStored));
    const std::vector<Kind> expected{Kind::kDuplicate, Kind::kConflict,  Kind::kDuplicate,
                                     Kind::kStored,    Kind::kDuplicate, Kind::kConflict};
    // The same seq with the same content is a duplicate, and with another value a conflict. This
    // holds for failed readings, which have no value to compare, and for seq 3, whose repeats
    // arrive in the very batch that first stores it.
    EXPECT_EQ(put({reading("r1", 1), reading("r1", 1, "st-a", 99.0), failed_reading("r1", 2, 300),
                   reading("r1", 3), reading("r1", 3), reading("r1", 3, "st-a", 1.0)}),
              expected);
    EXPECT_EQ(holdings("r1").stored, 3);
}

TEST_P(StoreContract, StoresALargeBatchEachSeqOnce) {
    std::vector<BatchMessage> batch;
    for (int seq = 1; seq <= 2500; ++seq)
        batch.emplace_back(reading("r1", seq));
    batch.emplace_back(reading("r1", 7));             // again, in a later part of the batch
    batch.emplace_back(reading("r1", 8, "st-a", 1));  // another reading with seq 8
    std::vector<Kind> expected(2500, Kind::kStored);
    expected.push_back(Kind::kDuplicate);
    expected.push_back(Kind::kConflict);
    // The outcomes come back in batch order, one for each message, so the two repeats must be the
    // last two entries even though they refer to rows near the start.
    EXPECT_EQ(put(batch), expected);
    const RunHoldings held = holdings("r1");
    EXPECT_EQ(held.stored, 2500);
    EXPECT_EQ(held.through, 2500);
}

TEST_P(StoreContract, ARunBelongsToTheSenderOfItsFirstMessage) {
    std::vector<PutOutcome> outcomes;
    EXPECT_EQ(put({reading("r1", 1), reading("r1", 2, "st-b"), run_message("r1", "st-b"),
                   reading("r1", 3)},
                  &outcomes),
              (std::vector<Kind>{Kind::kStored, Kind::kAnotherOwner, Kind::kAnotherOwner,
                                 Kind::kStored}));
    // The detail names the owner, not the sender that was turned away.
    EXPECT_EQ(outcomes[1].detail, "st-a/m1");
    auto again = open();  // the owner from the database, not from the first store's memory
    std::vector<PutOutcome> later;
    std::string error;
    // Seq 4 is new to the run, so ownership is the only ground for turning it away; a stored seq
    // could have come back as a duplicate or conflict.
    ASSERT_TRUE(again->put({reading("r1", 4, "st-b")}, &later, &error)) << error;
    ASSERT_TRUE(again->commit(&error)) << error;
    EXPECT_EQ(later[0].kind, Kind::kAnotherOwner);
    EXPECT_EQ(later[0].detail, "st-a/m1");
    // Only seq 1 and 3 from st-a are held; neither of st-b's readings, 2 and 4, was added.
    EXPECT_EQ(holdings("r1").stored, 2);
}

TEST_P(StoreContract, LeavesOutARowItCannotHoldAlone) {
    // No station: neither table takes it. No time: its run's row is made, the reading refused.
    ReadingMessage nameless = reading("r2", 1, "");
    ReadingMessage timeless = reading("r4", 1);
    timeless.time.clear();
    std::vector<PutOutcome> outcomes;
    EXPECT_EQ(put({reading("r1", 1), nameless, reading("r1", 2), run_message("r3", ""), timeless},
                  &outcomes),
              (std::vector<Kind>{Kind::kStored, Kind::kRefused, Kind::kStored, Kind::kRefused,
                                 Kind::kRefused}));
    EXPECT_FALSE(outcomes[1].detail.empty());
    // The refused messages stand between and after good ones, and both r1 readings must survive:
    // one bad row does not undo the rest of its batch.
    EXPECT_EQ(holdings("r1").stored, 2);
    for (const char* run : {"r2", "r3", "r4"})
        EXPECT_TRUE(holdings(run).run.empty()) << run;  // the run row it made went with it
    EXPECT_EQ(unfinished(), std::vector<std::string>{"r1"});
    // The runs are free for the next message to claim, in this store and another.
    EXPECT_EQ(put({reading("r2", 1, "st-b"), reading("r4", 1, "st-b")}),
              std::vector<Kind>(2, Kind::kStored));
    EXPECT_EQ(holdings("r4").station, "st-b");
}

TEST_P(StoreContract, KeepsNothingOfABatchNotCommitted) {
    std::vector<PutOutcome> outcomes;
    std::string error;
    ASSERT_TRUE(store_->put({run_message("r1"), reading("r1", 1)}, &outcomes, &error)) << error;
    // Destroying the store without a commit is the case under test. The reopened store must know
    // neither the run nor its owner, so st-b can claim r1 below.
    store_.reset();
    store_ = open();
    EXPECT_TRUE(holdings("r1").run.empty());
    EXPECT_EQ(put({reading("r1", 1, "st-b")}), std::vector<Kind>{Kind::kStored});
}

// The rows summarise() makes of the store's cells.
std::vector<SummaryRow> summary_rows(ReadingStore& store, const SummaryQuery& query = {}) {
    std::vector<SummaryCell> cells;
    std::string error;
    EXPECT_TRUE(store.summary_cells(query, &cells, &error)) << error;
    return summarise(cells);
}

TEST_P(StoreContract, SummarisesPerStationMeterAndLimits) {
    RunMessage limited = run_message("r1");
    limited.limits = "12m:13m";
    ReadingMessage fail = reading("r1", 3, "st-a", 20.0);
    fail.verdict = "FAIL";
    ReadingMessage pass = reading("r1", 2, "st-a", 12.5);
    pass.verdict = "PASS";
    ReadingMessage first = reading("r1", 1, "st-a", 12.0);
    first.verdict = "PASS";
    ReadingMessage kilo = reading("r2", 1, "st-b", 1.5);
    kilo.unit = "kOHM";
    put({limited, first, pass, fail, failed_reading("r1", 4, 300), failed_reading("r1", 5, 305),
         failed_reading("r1", 6, 300), kilo, run_message("r3", "st-b"),
         reading("r3", 2, "st-b", 2.5)});
    // One value many times: that mean, and no spread at all (not a rounding's 1e-17).
    std::vector<BatchMessage> same;
    for (int seq = 1; seq <= 150; ++seq)
        same.emplace_back(reading("r4", seq, "st-c", 12.345));
    put(same);
    // The temporary store lives until the end of this full expression, long enough for
    // summary_rows() to read the cells and return rows of its own.
    const std::vector<SummaryRow> rows = summary_rows(*open(StoreUse::kSummarise));
    ASSERT_EQ(rows.size(), 3U);
    // Exact comparison on purpose: 150 equal values must give that value and a spread of exactly
    // 0, with no rounding left over.
    EXPECT_EQ(rows[2].mean_ohm, 12.345e-3);
    EXPECT_EQ(rows[2].standard_deviation(), 0.0);
    const SummaryRow& a = rows[0];
    EXPECT_EQ(a.station + "/" + a.meter + " " + a.limits, "st-a/m1 12m:13m");
    EXPECT_EQ(a.readings, 6);
    EXPECT_EQ(a.failed, 3);
    EXPECT_EQ(a.failed_by_code, (std::vector<std::pair<int, std::int64_t>>{{300, 2}, {305, 1}}));
    EXPECT_EQ(a.pass, 2);
    EXPECT_EQ(a.fail, 1);
    EXPECT_EQ(a.good, 3);
    // The three good values, 12.0, 12.5 and 20.0 mOHM, average 14.8333 mOHM. Their squared
    // deviations add up to 40.1667; divided by n - 1 = 2, the root is 4.4814 mOHM, the spread
    // checked below.
    EXPECT_NEAR(a.mean_ohm, 0.0148333333, 1e-9);
    ASSERT_TRUE(a.standard_deviation());
    EXPECT_NEAR(*a.standard_deviation(), 0.0044814432, 1e-9);
    // Failed readings count here: seq 6 has no value but is the latest, while last_value comes
    // from seq 3.
    EXPECT_EQ(a.last_seen, "2026-12-30T15:41:00.006Z");
    EXPECT_EQ(a.last_value, 20.0);  // the latest reading with a value
    EXPECT_EQ(a.last_unit, "mOHM");
    const SummaryRow& b = rows[1];  // two runs of one station, meter and limits: one row
    EXPECT_EQ(b.readings, 2);
    // Units are brought to ohms before averaging: 1.5 kOHM is 1500 and 2.5 mOHM is 0.0025.
    EXPECT_NEAR(b.mean_ohm, (1500.0 + 0.0025) / 2, 1e-9);
    EXPECT_EQ(b.last_seen, "2026-12-30T15:41:00.002Z");
    EXPECT_EQ(b.last_value, 2.5);
    EXPECT_EQ(b.last_unit, "mOHM");

    SummaryQuery one_station;
    one_station.station = "st-b";
    EXPECT_EQ(summary_rows(*store_, one_station).size(), 1U);
    SummaryQuery later;
    later.since = "2026-12-30T15:41:00.004Z";
    // The limit is inclusive. Seq 4 to 6 of st-a make 3 readings and seq 4 to 150 of st-c make
    // 147; the latest of st-b is at .002, so it gets no row.
    const std::vector<SummaryRow> recent = summary_rows(*store_, later);
    ASSERT_EQ(recent.size(), 2U);
    EXPECT_EQ(recent[0].readings, 3);
    EXPECT_EQ(recent[1].readings, 147);
}

// Replaces the time that reading() derives from seq, so a test can place readings of run r1 in
// different hours.
ReadingMessage reading_at(std::int64_t seq, const char* time, double value) {
    ReadingMessage r = reading("r1", seq, "st-a", value);
    r.time = time;
    return r;
}

// Readings across hours and batches: a window that begins inside an hour, and prunes that cut
// one, count what is there and nothing else, with the spread of all the batches.
TEST_P(StoreContract, SummarisesAcrossHoursBatchesAndPrunes) {
    put({reading_at(1, "2026-12-30T14:59:59.900Z", 10.0),
         reading_at(2, "2026-12-30T15:00:00.100Z", 12.0)});
    // Seq 2 and 3 fall in the same hour but come in separate batches, so that hour's figures have
    // to be combined from both.
    put({reading_at(3, "2026-12-30T15:10:00.000Z", 14.0),
         reading_at(4, "2026-12-30T16:30:00.000Z", 16.0)});
    const struct {
        const char* since;
        std::int64_t readings;
        double mean_ohm;
        double sd_ohm;
    } windows[] = {
        {"", 4, 0.013, 0.0025819889},
        {"2026-12-30T14:59:59.950Z", 3, 0.014, 0.002},
        {"2026-12-30T15:05:00.000Z", 2, 0.015, 0.0014142136},
        {"2026-12-30T16:00:00.000Z", 1, 0.016, -1.0},
    };
    for (const auto& w : windows) {
        SummaryQuery query;
        query.since = w.since;
        const std::vector<SummaryRow> rows = summary_rows(*store_, query);
        ASSERT_EQ(rows.size(), 1U) << w.since;
        EXPECT_EQ(rows[0].readings, w.readings) << w.since;
        EXPECT_NEAR(rows[0].mean_ohm, w.mean_ohm, 1e-12) << w.since;
        // A single reading has no standard deviation; -1, which no real spread can be, stands for
        // that in the table.
        EXPECT_NEAR(rows[0].standard_deviation().value_or(-1.0), w.sd_ohm, 1e-9) << w.since;
        EXPECT_EQ(rows[0].last_seen, "2026-12-30T16:30:00.000Z") << w.since;
    }
    PruneCounts removed;
    std::string error;
    // The cutoff is exactly the time of seq 2. Only older readings go, so seq 1 is removed and 12,
    // 14 and 16 remain, with a mean of 14 mOHM.
    ASSERT_TRUE(store_->prune("2026-12-30T15:00:00.100Z", &removed, &error)) << error;
    EXPECT_EQ(removed.readings, 1);
    std::vector<SummaryRow> rows = summary_rows(*store_);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].readings, 3);
    EXPECT_NEAR(rows[0].mean_ohm, 0.014, 1e-12);
    ASSERT_TRUE(store_->prune("2026-12-30T15:30:00.000Z", &removed, &error)) << error;
    // Seq 2 and 3 went this time. The count is for this prune alone: removed still held 1 from the
    // first, and the result is 2, not 3.
    EXPECT_EQ(removed.readings, 2);
    rows = summary_rows(*store_);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].readings, 1);
    EXPECT_EQ(rows[0].last_value, 16.0);
}

TEST_P(StoreContract, PrunesOldReadingsAndTheEndedRunsLeftEmpty) {
    RunMessage end = run_message("r1");
    end.end = "2026-12-30T15:42:00.000Z";
    end.ended = "complete";
    end.readings = 2;
    put({reading("r1", 1), reading("r1", 2), end, reading("r2", 1), reading("r2", 5)});
    PruneCounts removed;
    std::string error;
    ASSERT_TRUE(store_->prune("2026-12-30T15:41:00.003Z", &removed, &error)) << error;
    // Seq 1 and 2 of r1 and seq 1 of r2 are older than .003; seq 5 of r2, at .005, stays.
    EXPECT_EQ(removed.readings, 3);
    EXPECT_EQ(removed.runs, 1);  // r1 ended and has none left; r2 is open
    EXPECT_TRUE(holdings("r1").run.empty());
    EXPECT_EQ(holdings("r2").stored, 1);
    ASSERT_TRUE(store_->prune("2026-12-30T15:41:00.003Z", &removed, &error)) << error;
    // A second prune with the same limit finds nothing, and it must overwrite the earlier counts
    // of 3 and 1 with zeros.
    EXPECT_EQ(removed.readings + removed.runs, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, testing::Values("sqlite", "postgresql"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             // The parameter becomes part of the test's name, where GoogleTest
                             // allows only letters, digits and underscores, so a new backend's
                             // name must keep to these.
                             return info.param;
                         });

}  // namespace
}  // namespace tavrin::fleet
