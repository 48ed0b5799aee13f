// The collector: every station's runs and readings from the broker, taken in batches and handed
// to one output (the store, or the tool's merged CSV file). A message that is not one of ours is
// logged and left out under its reason; it never stops the collector.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_url.h"
#include "message_format.h"
#include "store.h"

namespace tavrin::fleet {

// What the collector has taken in, and what it left out by reason.
struct CollectCounts {
    long stored = 0;         // readings new to the output
    long duplicates = 0;     // readings the output had already (the same by run and seq), dropped
    long malformed = 0;      // messages that are not ours, or that the output cannot hold
    long conflicts = 0;      // readings whose run and seq the output holds with other content
    long another_owner = 0;  // messages of a run that another station or meter sent first
    long refused = 0;        // readings and run messages whose time or unit the store does not keep
};

// Where the collector puts each batch.
class BatchOutput {
  public:
    virtual ~BatchOutput() = default;
    // Writes the batch; what became of each message in *outcomes, one per message (see
    // ReadingStore::put). false and a sentence in *error when the output refuses the write.
    virtual bool add(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>* outcomes,
                     std::string* error) = 0;
    // What the output holds of the run, for the station's confirmation; false without a
    // sentence when the output confirms nothing (the merged CSV file keeps no seqs).
    virtual bool holdings(const std::string& /*run*/, RunHoldings* /*holdings*/,
                          std::string* /*error*/) {
        return false;
    }
    // The runs whose stations are told again at each connection: open, or lacking readings.
    virtual bool unfinished_runs(std::vector<std::string>* runs, std::string* /*error*/) {
        runs->clear();
        return true;
    }
    // Whether a batch that add() failed is kept and offered again (a database server that may
    // come back), rather than ending the collector.
    virtual bool retries_failed_batches() const { return false; }
};

// The store as the collector's output: one transaction per batch. Without confirmations
// (collect --no-confirm) it tells the stations nothing, as the CSV file does.
class StoreOutput final : public BatchOutput {
  public:
    explicit StoreOutput(ReadingStore& store, bool confirm = true)
        : store_(store), confirm_(confirm) {}
    bool add(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>* outcomes,
             std::string* error) override;
    bool holdings(const std::string& run, RunHoldings* holdings, std::string* error) override {
        return confirm_ && store_.holdings(run, holdings, error);
    }
    bool unfinished_runs(std::vector<std::string>* runs, std::string* error) override {
        if (confirm_) return store_.unfinished_runs(runs, error);
        runs->clear();
        return true;
    }
    bool retries_failed_batches() const override { return true; }

  private:
    ReadingStore& store_;
    bool confirm_;
};

// Waits until the time point or a request to stop; true when asked to stop.
using StopWait = std::function<bool(std::chrono::steady_clock::time_point)>;

class Collector {
  public:
    virtual ~Collector() = default;
    // Subscribes to <prefix>/+/+/run and .../reading (again after each reconnection) and hands
    // what came to the output every 100 ms, until stop_wait says to stop; then disconnects and
    // hands over what came before. After each batch, and for every unfinished run at each
    // connection, it publishes what the output holds of the runs on their .../stored topics
    // (retained), and logs each hole once. A batch the output failed is kept and offered again
    // after a growing pause (up to 5 s) where the output retries; else the collector ends. 0,
    // or 1 after a failed write (told on stderr) or with a batch still not written at the end.
    virtual int collect(const StopWait& stop_wait) = 0;
    virtual const CollectCounts& counts() const = 0;
};

// Connects as client_id with a session the broker keeps (the readings that come while the
// collector is away wait for it); with a share group, in that group's shared subscription, so
// that the collectors of the group split the stations' messages between them. nullptr and a
// sentence in *error when the broker cannot be reached or refuses the connection.
std::unique_ptr<Collector> connect_collector(const BrokerOptions& broker,
                                             const std::string& client_id,
                                             const std::string& share_group, BatchOutput& output,
                                             std::string* error);

}  // namespace tavrin::fleet
