// The collector's database behind one interface: opened once from the --db value, a batch of
// runs and readings put and committed per transaction, and the summary per station and meter.
// The --db value chooses the backend (the table in store.cpp); SQLite is the first.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

class ReadingStore {
  public:
    virtual ~ReadingStore() = default;

    // Begins a transaction and writes the batch into it: the runs (an end message fills in the
    // end, a start seen again later leaves it), a run row for each reading's run not yet known,
    // and the readings new to the store (one per run and seq: duplicates are dropped), their
    // number in *stored. false and a sentence in *error when the store refuses the write; the
    // transaction is then rolled back and *stored is 0.
    virtual bool put(const std::vector<RunMessage>& runs,
                     const std::vector<ReadingMessage>& readings, long* stored,
                     std::string* error) = 0;
    // Commits put()'s transaction. false and a sentence in *error when it cannot: nothing of
    // the batch stays.
    virtual bool commit(std::string* error) = 0;

    // Per station and meter: readings, failures by code, limit failures, last value, last seen.
    virtual bool summary(FleetSummary* summary, std::string* error) = 0;
};

// The store the --db value names, its tables made when they are not there. nullptr and a
// sentence in *error when it cannot be opened or set up, or (kSummarise) does not exist.
std::unique_ptr<ReadingStore> open_store(const std::string& db, StoreUse use, std::string* error);

// collect --summary's table: a heading, then a row per station and meter.
std::vector<std::string> summary_lines(const FleetSummary& summary);

// Lines of a table: the first row is the heading; columns padded to the widest cell.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrin::fleet
