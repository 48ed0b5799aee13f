// The collector's database behind one interface: opened once from the --db value, a batch of
// runs and readings put and committed per transaction, and the summary per station and meter.
// The --db value chooses the backend (the table in store.cpp): SQLite, or PostgreSQL.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "message_format.h"

namespace tavrin::fleet {

// What the store is opened for.
enum class StoreUse {
    kCollect,    // the collector writes to it: made if new
    kSummarise,  // collect --summary without a broker: it must exist
};

// The schema this release writes and reads: the one row of the table tavrin_schema. A database
// of schema 1 (tables without that table) is migrated by the collector; a later one is refused.
inline constexpr int kSchemaVersion = 2;

// What collect --summary asks for.
struct SummaryQuery {
    std::string since;    // readings at or after this time (stored_time()'s UTC form); "" all
    std::string station;  // one station; "" every station
};

// Facts of some readings that share a station, meter, run limits text, status and verdict. A
// backend may return several cells with the same five (one per run, say): summarise() combines
// them.
struct SummaryCell {
    std::string station;
    std::string meter;
    std::string limits;   // the run's limits text; "" without, or while its run message is away
    int status = 0;       // the reading's status: 0, or the driver's code
    std::string verdict;  // "PASS", "FAIL" or "" without limits
    std::int64_t readings = 0;
    // The good readings among them: a value in ohms (status 0) that is not the meter's overload
    // (9.9e37), their mean and the sum of their squared deviations from it (value_ohm).
    std::int64_t good = 0;
    double mean_ohm = 0.0;
    double m2_ohm = 0.0;
    std::string last_seen;  // the latest reading's time, stored_time()'s form
    // Status 0 alone: the value of the latest reading (by time, then seq), as it came.
    std::optional<double> last_value;
    std::string last_unit;
};

// What prune() removed.
struct PruneCounts {
    std::int64_t readings = 0;
    std::int64_t runs = 0;  // ended runs left without a reading
};

// What became of one message of a batch.
struct PutOutcome {
    enum class Kind {
        kStored,
        kDuplicate,     // a reading stored before with the same content: dropped
        kConflict,      // a reading's run and seq stored before with other content: left out
        kAnotherOwner,  // its run belongs to another station or meter: left out
        kRefused,       // the store cannot hold it (a constraint): left out
    };
    Kind kind = Kind::kStored;
    std::string detail;  // kAnotherOwner: the owner, "st-a/m1"; kRefused: the store's reason
};

// What the store holds of one run: its owner, which seqs it has, and its end.
struct RunHoldings {
    std::string run;  // empty: the store knows no such run
    std::string station;
    std::string meter;
    std::int64_t stored = 0;        // its readings, each seq once
    std::int64_t through = 0;       // every seq 1..through is stored; 0 when seq 1 is not
    std::int64_t highest = 0;       // the highest seq stored
    std::vector<SeqRange> missing;  // every range lacking up to the end's count, else highest
    bool ended = false;             // its end message came
    std::int64_t readings = 0;      // the end's count; 0 while it is open
};

// The confirmation a station gets for the run: the first kMostMissingRanges ranges.
StoredMessage stored_message(const RunHoldings& run, const std::string& time);

// A message of a batch: a run's facts or a reading, in the order they came.
using BatchMessage = std::variant<RunMessage, ReadingMessage>;

class ReadingStore {
  public:
    virtual ~ReadingStore() = default;

    // Begins a transaction and writes the batch into it, message by message in their order: a
    // run belongs to the station and meter that sent its first message (run or reading), and a
    // message of its from another is left out; the runs (an end message fills in the end, a start
    // seen again later leaves it), a run row for each reading's run not yet known, and the
    // readings new to the store (one per run and seq: the same reading again is a duplicate,
    // another with its run and seq a conflict). A message the store cannot hold is left out
    // alone, never with the batch. One outcome per message in *outcomes. false and a sentence in
    // *error when the store cannot be written; the transaction is then rolled back and
    // *outcomes empty.
    virtual bool put(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>* outcomes,
                     std::string* error) = 0;
    // Commits put()'s transaction. false and a sentence in *error when it cannot: nothing of
    // the batch stays.
    virtual bool commit(std::string* error) = 0;

    // The cells of the readings the query selects (readings of a run whose run message has not
    // come count without limits). false and a sentence in *error when they cannot be read.
    virtual bool summary_cells(const SummaryQuery& query, std::vector<SummaryCell>* cells,
                               std::string* error) = 0;
    // Removes, in one transaction, every reading whose time is before `before` (stored_time()'s
    // form), then every ended run left without a reading. false and a sentence in *error when
    // it cannot: nothing is removed.
    virtual bool prune(const std::string& before, PruneCounts* removed, std::string* error) = 0;

    // What the store holds of the run, from what it has committed (so that a collector started
    // again, or another one, says the same); holdings->run empty for a run it does not know.
    // false and a sentence in *error when it cannot be read.
    virtual bool holdings(const std::string& run, RunHoldings* holdings, std::string* error) = 0;
    // The runs whose end has not come or that lack readings, by run id.
    virtual bool unfinished_runs(std::vector<std::string>* runs, std::string* error) = 0;
};

// How to get into a database server (PostgreSQL); an embedded database needs none of it.
struct StoreAccess {
    std::string password_file;  // its first line is the password; only its owner may read it
};

// The store the --db value names, its tables made when they are not there (kCollect), or opened
// read-only (kSummarise: a database the user may not write is summarised too). nullptr and a
// sentence in *error when it cannot be opened or set up, or (kSummarise) does not exist.
std::unique_ptr<ReadingStore> open_store(const std::string& db, StoreUse use, std::string* error,
                                         const StoreAccess& access = {});

// Whether the --db value names a database server's database (postgresql://, postgres://).
bool is_server_store(const std::string& db);

// The sentence for a database whose schema is later than this release's: what made it.
std::string later_schema_error(const std::string& db, std::int64_t version);

// The ranges as "3, 5..6", the first `most` of them, then how many more.
std::string ranges_text(const std::vector<SeqRange>& ranges, std::size_t most);

// The runs not yet whole (collect --summary's second table, collect --gaps): a heading, then a
// row per run with its stored count, the seqs it lacks (the first `most_ranges` ranges) and its
// end ("open after seq N" while its end has not come).
std::vector<std::string> run_lines(const std::vector<RunHoldings>& runs, std::size_t most_ranges);

// Lines of a table: the first row is the heading; columns padded to the widest cell.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrin::fleet
