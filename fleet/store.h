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

// One station's meter in the summary.
struct MeterSummary {
    long readings = 0;
    long failed = 0;                                   // readings whose status is not 0
    std::vector<std::pair<int, long>> failed_by_code;  // (status, readings), by status
    long limit_failures = 0;                           // readings with the verdict FAIL
    std::string last_seen;                             // the latest reading's time
    // The good reading (status 0) of the latest time; of several, the one with the highest seq.
    std::optional<double> last_value;
    std::string last_unit;
};

// By station, then meter.
using FleetSummary = std::map<std::pair<std::string, std::string>, MeterSummary>;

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

    // Per station and meter: readings, failures by code, limit failures, last value, last seen.
    virtual bool summary(FleetSummary* summary, std::string* error) = 0;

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

// collect --summary's table: a heading, then a row per station and meter.
std::vector<std::string> summary_lines(const FleetSummary& summary);

// The ranges as "3, 5..6", the first `most` of them, then how many more.
std::string ranges_text(const std::vector<SeqRange>& ranges, std::size_t most);

// The runs not yet whole (collect --summary's second table, collect --gaps): a heading, then a
// row per run with its stored count, the seqs it lacks (the first `most_ranges` ranges) and its
// end ("open after seq N" while its end has not come).
std::vector<std::string> run_lines(const std::vector<RunHoldings>& runs, std::size_t most_ranges);

// Lines of a table: the first row is the heading; columns padded to the widest cell.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrin::fleet
