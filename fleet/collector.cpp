#include "collector.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "broker.h"

namespace tavrin::fleet {
namespace {

constexpr auto kBatchTime = std::chrono::milliseconds(100);
constexpr std::size_t kShownPayload = 80;

// What the broker delivers, waiting for the main thread.
class Inbox {
  public:
    void put(std::string topic, std::string payload) {
        const std::lock_guard lock(mutex_);
        messages_.emplace_back(std::move(topic), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        const std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

class BrokerCollector final : public Collector {
  public:
    BrokerCollector(const BrokerOptions& broker, BatchOutput& output)
        : broker_(broker), output_(output) {}

    bool connect(const std::string& client_id, std::string* error) {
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
        client_ =
            BrokerClient::connect(broker_, client_id, false, nullptr, std::move(callbacks), error);
        return client_ != nullptr;
    }

    int collect(const StopWait& stop_wait) override {
        bool ok = true;
        while (ok && !stop_wait(std::chrono::steady_clock::now() + kBatchTime))
            ok = hand_over_batch();
        client_->disconnect();
        client_.reset();
        if (ok) ok = hand_over_batch();  // what came before the disconnect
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
                client_->subscribe(broker_.url.prefix + "/+/+/" + kind);
            std::fprintf(stderr, "tavrin: %s %s/+/+/reading at %s\n",
                         connections_++ == 0 ? "collecting" : "the broker is back: collecting",
                         broker_.url.prefix.c_str(), broker_.url.text().c_str());
        }
        std::vector<RunMessage> runs;
        std::vector<ReadingMessage> readings;
        for (auto& [topic, payload] : inbox_.take())
            sort_message(topic, payload, runs, readings);
        if (readings.empty() && runs.empty()) return true;
        std::string error;
        if (!output_.add(runs, readings, &counts_, &error)) {
            std::fprintf(stderr, "tavrin: %s\n", error.c_str());
            return false;
        }
        return true;
    }

    // A message that is not one of ours is logged and left.
    void sort_message(const std::string& topic, const std::string& payload,
                      std::vector<RunMessage>& runs, std::vector<ReadingMessage>& readings) {
        const TopicParts parts = split_topic(broker_.url.prefix, topic);
        std::string error;
        if (parts.kind == "reading") {
            if (auto reading = parse_reading(payload, &error); reading) {
                if (reading->station == parts.station && reading->meter == parts.meter) {
                    readings.push_back(std::move(*reading));
                    return;
                }
                error = "its station or meter is not the topic's";
            }
        } else if (parts.kind == "run") {
            if (payload.empty()) return;  // a retained run message cleared
            if (auto run = parse_run(payload, &error); run) {
                runs.push_back(std::move(*run));
                return;
            }
        } else {
            error = "the topic is not <prefix>/<station>/<meter>/reading or /run";
        }
        ++counts_.malformed;
        const std::string shown =
            payload.size() > kShownPayload ? payload.substr(0, kShownPayload) + "..." : payload;
        std::fprintf(stderr, "tavrin: malformed message on %s: %s; left out: %s\n", topic.c_str(),
                     error.c_str(), shown.c_str());
    }

    const BrokerOptions broker_;
    BatchOutput& output_;
    std::unique_ptr<BrokerClient> client_;
    Inbox inbox_;
    std::atomic<bool> subscribe_{false};
    std::atomic<bool> ever_connected_{false};
    int connections_ = 0;
    CollectCounts counts_;
};

}  // namespace

bool StoreOutput::add(const std::vector<RunMessage>& runs,
                      const std::vector<ReadingMessage>& readings, CollectCounts* counts,
                      std::string* error) {
    long stored = 0;
    if (!store_.put(runs, readings, &stored, error) || !store_.commit(error)) return false;
    counts->stored += stored;
    counts->duplicates += static_cast<long>(readings.size()) - stored;
    return true;
}

std::unique_ptr<Collector> connect_collector(const BrokerOptions& broker,
                                             const std::string& client_id, BatchOutput& output,
                                             std::string* error) {
    auto collector = std::make_unique<BrokerCollector>(broker, output);
    if (!collector->connect(client_id, error)) return nullptr;
    return collector;
}

}  // namespace tavrin::fleet
