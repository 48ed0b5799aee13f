#include "collector.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "broker.h"

namespace tavrin::fleet {
namespace {

constexpr auto kBatchTime = std::chrono::milliseconds(100);
// The longest pause between two offers of a batch the output failed.
constexpr auto kMostRetryPause = std::chrono::milliseconds(5000);
constexpr std::size_t kShownPayload = 80;
constexpr std::size_t kShownTopic = 200;
constexpr std::size_t kShownReason = 300;

// The most messages the inbox holds. libmosquitto's network thread writes a message's
// acknowledgement once the callback has returned, and the callback only puts the message here,
// so the acknowledgement comes before the commit. Holding the callback while the inbox is full
// stops the network thread from reading, so the broker keeps what comes next (in its queue for
// the session) instead of the collector's memory. Some 10 batches' worth at 10,000 readings a
// second.
constexpr std::size_t kMostInbox = 10000;

// What the broker delivers, waiting for the main thread.
class Inbox {
  public:
    // On the network thread: waits while the inbox is full, unless it is released.
    void put(std::string topic, std::string payload) {
        std::unique_lock lock(mutex_);
        if (!released_ && messages_.size() >= kMostInbox) tell_full();
        room_.wait(lock, [this] { return released_ || messages_.size() < kMostInbox; });
        messages_.emplace_back(std::move(topic), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        std::vector<std::pair<std::string, std::string>> taken;
        {
            const std::lock_guard lock(mutex_);
            taken = std::exchange(messages_, {});
        }
        room_.notify_all();
        return taken;
    }
    // From now on put() never waits (the network thread must end to disconnect).
    void release() {
        {
            const std::lock_guard lock(mutex_);
            released_ = true;
        }
        room_.notify_all();
    }

  private:
    // At most once a minute: a database that stays behind is told, not every batch.
    void tell_full() {
        const auto now = std::chrono::steady_clock::now();
        if (told_full_ && now - *told_full_ < std::chrono::minutes(1)) return;
        told_full_ = now;
        std::fprintf(stderr,
                     "tavrin: the output is behind: %zu messages wait for it; taking no more "
                     "until it catches up (the broker keeps them)\n",
                     kMostInbox);
    }

    std::mutex mutex_;
    std::condition_variable room_;
    std::optional<std::chrono::steady_clock::time_point> told_full_;
    std::vector<std::pair<std::string, std::string>> messages_;
    bool released_ = false;
};

class BrokerCollector final : public Collector {
  public:
    BrokerCollector(const BrokerOptions& broker, std::string share_group, BatchOutput& output)
        : broker_(broker), share_group_(std::move(share_group)), output_(output) {}

    bool connect(const std::string& client_id, std::string* error) {
        client_id_ = client_id;
        BrokerCallbacks callbacks;
        callbacks.connected = [this] { on_connected(); };
        callbacks.lost = [this](const std::string& why) {
            if (!ever_connected_.load()) return;  // the refusal is told by connect()
            std::fprintf(stderr, "tavrin: lost the broker at %s (%s): reconnecting\n",
                         broker_.url.text().c_str(), why.c_str());
        };
        callbacks.message = [this](const std::string& topic, std::string payload) {
            inbox_.put(topic, std::move(payload));
        };
        // One of a share group keeps no session: a collector that dies would keep its share of
        // the messages queued for itself (mosquitto hands it on to the session, not the group).
        // Without a session it leaves the group when its connection ends; what was on its way to
        // it the stations send again when the group's database shows it missing.
        const bool clean = !share_group_.empty();
        client_ =
            BrokerClient::connect(broker_, client_id, clean, nullptr, std::move(callbacks), error);
        return client_ != nullptr;
    }

    int collect(const StopWait& stop_wait) override {
        bool ok = true;
        while (ok && !stop_wait(std::chrono::steady_clock::now() + pause_))
            ok = hand_over_batch();
        if (ok) ok = hand_over_batch();  // confirmed while the broker is still there
        inbox_.release();
        client_->disconnect();
        client_.reset();
        if (ok) ok = hand_over_batch();  // what came before the disconnect
        confirm_late();
        if (ok && !pending_.messages.empty()) {
            std::fprintf(stderr,
                         "tavrin: stopping with %zu messages not stored (the output is still "
                         "failing); their stations send them again to the next collector\n",
                         pending_.messages.size());
            ok = false;
        }
        return ok ? 0 : 1;
    }

    const CollectCounts& counts() const override { return counts_; }

  private:
    // On the network thread: the main thread subscribes (again) at its next batch.
    void on_connected() {
        ever_connected_.store(true);
        subscribe_.store(true);
    }

    bool hand_over_batch() {
        if (client_ && subscribe_.exchange(false)) {
            for (const char* kind : {"run", "reading"})
                client_->subscribe(collected_filter(broker_.url.prefix, share_group_, kind));
            const std::string group =
                share_group_.empty() ? "" : " (a share of group " + share_group_ + ")";
            std::fprintf(stderr, "tavrin: %s %s/+/+/reading%s at %s\n",
                         connections_++ == 0 ? "collecting" : "the broker is back: collecting",
                         broker_.url.prefix.c_str(), group.c_str(), broker_.url.text().c_str());
            confirm_unfinished();
        }
        // A batch the output failed stays until it is written, whatever comes meanwhile.
        if (pending_.messages.empty()) {
            for (auto& [topic, payload] : inbox_.take())
                sort_message(std::move(topic), std::move(payload), pending_);
        }
        if (pending_.messages.empty()) return true;
        std::vector<PutOutcome> outcomes;
        std::string error;
        if (!output_.add(pending_.messages, &outcomes, &error)) return keep_batch(error);
        if (failing_) {
            std::fprintf(stderr,
                         "tavrin: the database is reachable again: the kept batch of %zu "
                         "messages is written\n",
                         pending_.messages.size());
            failing_ = false;
        }
        pause_ = kBatchTime;
        const Batch batch = std::exchange(pending_, {});
        std::set<std::string> touched;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            count(outcomes[i], batch.messages[i], batch.sources[i]);
            const auto kind = outcomes[i].kind;
            if (kind == PutOutcome::Kind::kStored || kind == PutOutcome::Kind::kDuplicate)
                touched.insert(std::visit([](const auto& m) { return m.run; }, batch.messages[i]));
        }
        for (const std::string& run : touched)
            confirm(run);
        return true;
    }

    // The batch stays pending_ and is offered again after a pause that doubles up to
    // kMostRetryPause; the failure is told once until the output takes a batch again. false
    // where the output does not retry: the collector ends.
    bool keep_batch(const std::string& error) {
        if (!output_.retries_failed_batches()) {
            std::fprintf(stderr, "tavrin: %s\n", error.c_str());
            return false;
        }
        if (!failing_) {
            std::fprintf(stderr,
                         "tavrin: the database is unreachable: %s; keeping the batch of %zu "
                         "messages and retrying\n",
                         error.c_str(), pending_.messages.size());
            failing_ = true;
        }
        pause_ = std::min<std::chrono::milliseconds>(pause_ * 2, kMostRetryPause);
        return true;
    }

    // At each connection: a station whose readings the broker lost (or that waits for its
    // confirmation) hears again what is stored of each run not yet whole.
    void confirm_unfinished() {
        std::vector<std::string> runs;
        std::string error;
        if (!output_.unfinished_runs(&runs, &error)) {
            std::fprintf(stderr, "tavrin: cannot tell the stations what is stored: %s\n",
                         error.c_str());
            return;
        }
        for (const std::string& run : runs)
            confirm(run);
    }

    // What the output holds of the run, retained on its owner's .../stored topic; a hole not
    // told before is logged.
    void confirm(const std::string& run) {
        RunHoldings holdings;
        std::string error;
        if (!output_.holdings(run, &holdings, &error)) {
            if (!error.empty())
                std::fprintf(stderr, "tavrin: cannot tell the station what is stored: %s\n",
                             error.c_str());
            return;
        }
        if (holdings.run.empty()) return;
        tell_holes(holdings);
        const StoredMessage message =
            stored_message(holdings, utc_time(std::chrono::system_clock::now()));
        int mid = 0;
        const std::string topic =
            stored_topic(broker_.url.prefix, holdings.station, holdings.meter);
        if (!client_) {
            late_[topic] = message.json();  // stored after the disconnect: told by confirm_late()
            return;
        }
        if (const int rc = client_->publish(topic, message.json(), true, &mid); rc != 0) {
            std::fprintf(stderr, "tavrin: cannot confirm run %s to %s/%s: %s\n", run.c_str(),
                         holdings.station.c_str(), holdings.meter.c_str(),
                         BrokerClient::describe(rc).c_str());
        }
    }

    // What came between the last batch and the disconnect is stored, but its stations were not
    // told: a connection of its own (no session, no subscription) tells them, waiting up to 2 s
    // for the broker to take it, so that a station waiting for the end of its run hears of it.
    void confirm_late() {
        if (late_.empty()) return;
        std::atomic<std::size_t> taken{0};
        BrokerCallbacks callbacks;
        callbacks.acknowledged = [&taken](int) { ++taken; };
        std::string error;
        std::string id = client_id_;
        id += "-last";
        auto client = BrokerClient::connect(broker_, id, true, nullptr, callbacks, &error);
        if (!client) {
            std::fprintf(stderr, "tavrin: cannot tell %zu stations what is stored: %s\n",
                         late_.size(), error.c_str());
            return;
        }
        for (const auto& [topic, payload] : late_) {
            int mid = 0;
            client->publish(topic, payload, true, &mid);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (taken.load() < late_.size() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client->disconnect();
        late_.clear();
    }

    // Each lacking range once (the part above what was told before), as the station is asked.
    void tell_holes(const RunHoldings& holdings) {
        std::int64_t& told = told_through_[holdings.run];
        std::string ranges;
        for (const SeqRange& range : holdings.missing) {
            if (range.last <= told) continue;
            const std::int64_t first = std::max(range.first, told + 1);
            if (!ranges.empty()) ranges += ", ";
            ranges += std::to_string(first);
            if (range.last != first) ranges += ".." + std::to_string(range.last);
        }
        if (ranges.empty()) return;
        told = holdings.missing.back().last;
        std::fprintf(stderr, "tavrin: run %s of %s/%s lacks seq %s: asking the station again\n",
                     holdings.run.c_str(), holdings.station.c_str(), holdings.meter.c_str(),
                     shown_bytes(ranges, kShownReason).c_str());
    }

    // The messages of one batch, and the topic and payload each came as (for the log).
    struct Batch {
        std::vector<BatchMessage> messages;
        std::vector<std::pair<std::string, std::string>> sources;
    };

    // A message that is not one of ours is logged and left.
    void sort_message(std::string topic, std::string payload, Batch& batch) {
        using Kind = CollectedMessage::Kind;
        CollectedMessage message = read_collected_message(broker_.url.prefix, topic, payload);
        switch (message.kind) {
            case Kind::kReading:
                batch.messages.emplace_back(std::move(message.reading));
                break;
            case Kind::kRun:
                batch.messages.emplace_back(std::move(message.run));
                break;
            case Kind::kRunCleared:
                return;
            case Kind::kMalformed:
                ++counts_.malformed;
                left_out("malformed message", {topic, payload}, message.error);
                return;
            case Kind::kRefused:
                refuse(message, {topic, payload});
                return;
        }
        batch.sources.emplace_back(std::move(topic), std::move(payload));
    }

    // A reading or run message whose time or unit the store does not keep: counted, and logged
    // once per run and member (a station sends a refused reading again while it is missing).
    void refuse(const CollectedMessage& message,
                const std::pair<std::string, std::string>& source) {
        ++counts_.refused;
        const bool reading = !message.reading.run.empty();
        const std::string& run = reading ? message.reading.run : message.run.run;
        if (!refused_told_.emplace(run, message.refused).second) return;
        left_out(reading ? "reading refused" : "run message refused", source,
                 message.error + " (said once for run " + run + ")");
    }

    // What the output did with one message: counted under its reason, and logged when it was
    // left out for one.
    void count(const PutOutcome& outcome, const BatchMessage& message,
               const std::pair<std::string, std::string>& source) {
        using Kind = PutOutcome::Kind;
        const auto* reading = std::get_if<ReadingMessage>(&message);
        switch (outcome.kind) {
            case Kind::kStored:
                if (reading != nullptr) ++counts_.stored;
                return;
            case Kind::kDuplicate:
                ++counts_.duplicates;
                return;
            case Kind::kConflict:
                ++counts_.conflicts;
                left_out("conflicting reading", source,
                         "run " + reading->run + " seq " + std::to_string(reading->seq) +
                             " is stored with other content");
                return;
            case Kind::kAnotherOwner:
                ++counts_.another_owner;
                left_out(reading != nullptr ? "reading" : "run message", source,
                         "its run belongs to " + outcome.detail);
                return;
            case Kind::kRefused:
                ++counts_.malformed;
                left_out("malformed message", source, "it cannot be stored: " + outcome.detail);
        }
    }

    // One line: the texts from outside escaped, so that none can fake or break a line.
    static void left_out(const char* what, const std::pair<std::string, std::string>& source,
                         const std::string& why) {
        std::fprintf(stderr, "tavrin: %s on %s: %s; left out: %s\n", what,
                     shown_bytes(source.first, kShownTopic).c_str(),
                     shown_bytes(why, kShownReason).c_str(),
                     shown_bytes(source.second, kShownPayload).c_str());
    }

    const BrokerOptions broker_;
    const std::string share_group_;  // empty: every message comes to this collector
    BatchOutput& output_;
    std::unique_ptr<BrokerClient> client_;
    Inbox inbox_;
    std::atomic<bool> subscribe_{false};
    std::atomic<bool> ever_connected_{false};
    int connections_ = 0;
    CollectCounts counts_;
    std::map<std::string, std::int64_t> told_through_;
    std::string client_id_;
    std::map<std::string, std::string> late_;  // by stored topic: the confirmation not yet sent  //
                                               // by run: the holes logged up to this seq
    std::set<std::pair<std::string, std::string>> refused_told_;  // run, member: logged once
    Batch pending_;         // the batch in hand, until the output takes it
    bool failing_ = false;  // the output failed the batch in hand (told once)
    std::chrono::milliseconds pause_ = kBatchTime;  // until the next batch is offered
};

}  // namespace

bool StoreOutput::add(const std::vector<BatchMessage>& batch, std::vector<PutOutcome>* outcomes,
                      std::string* error) {
    if (store_.put(batch, outcomes, error) && store_.commit(error)) return true;
    outcomes->clear();
    return false;
}

std::unique_ptr<Collector> connect_collector(const BrokerOptions& broker,
                                             const std::string& client_id,
                                             const std::string& share_group, BatchOutput& output,
                                             std::string* error) {
    auto collector = std::make_unique<BrokerCollector>(broker, share_group, output);
    if (!collector->connect(client_id, error)) return nullptr;
    return collector;
}

}  // namespace tavrin::fleet
