/*
 * Collects the readings that stations publish to an MQTT broker into a database or a CSV log, and
 * prints a summary from the database. run_collect() opens the outputs, connects, collects until a
 * signal and finishes, in that order; without a broker it only summarises. The broker callbacks
 * run on the network thread and do no more than fill the Inbox, set flags or report a loss, while
 * the main thread subscribes, parses, stores and counts in store_batch(). So the counters, seen_
 * and the outputs need no lock.
 */
#include "collect.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "broker.h"
#include "interrupt.h"
#include "store.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "unknown"
#endif

namespace tavrin::tool {
namespace {

constexpr auto kBatchTime = std::chrono::milliseconds(100);
constexpr std::size_t kShownPayload = 80;

std::string host_name() {
    // gethostname() need not end a cut name with a zero; the last byte, kept out of its reach,
    // does.
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return "localhost";
    return name.data();
}

// The same collector gets the same id again, so that the broker keeps its session (and the
// readings that came while it was away) between its connections.
std::string default_client_id(const CollectOptions& options) {
    std::uint32_t hash = 2166136261U;  // FNV-1a
    // The newlines keep the fields apart: db "ab" with no csv and db "a" with csv "b" make
    // different keys. Another URL, db or csv gives a new id, and with it a new session at the
    // broker.
    const std::string key = options.broker->url.text() + "\n" + options.db + "\n" + options.csv;
    for (const char c : key)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", hash);
    return "tavrin-collect-" + host_name() + "-" + hex.data();
}

std::string number10(double value) {
    std::array<char, 40> text{};
    // Ten significant digits without trailing zeros: 1.0/3 gives 0.3333333333 and 0.0200 gives
    // 0.02.
    std::snprintf(text.data(), text.size(), "%.10g", value);
    return text.data();
}

// What the broker delivers, waiting for the main thread.
class Inbox {
  public:
    void put(std::string topic, std::string payload) {
        const std::lock_guard lock(mutex_);
        messages_.emplace_back(std::move(topic), std::move(payload));
    }
    std::vector<std::pair<std::string, std::string>> take() {
        const std::lock_guard lock(mutex_);
        // Empties the inbox in one exchange, so the network thread waits for the swap and not for
        // parsing or storing.
        return std::exchange(messages_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> messages_;
};

class Collector {
  public:
    explicit Collector(const CollectOptions& options) : options_(options) {}

    // The outputs first: a refused CSV or an unusable database touch no broker.
    int open_outputs() {
        std::string error;
        if (!options_.db.empty()) {
            store_ = ReadingStore::open(options_.db, &error);
            if (!store_) {
                std::fprintf(stderr, "tavrin: %s\n", error.c_str());
                return 1;
            }
        }
        if (!options_.csv.empty()) {
            if (const int rc = csv_.open(options_.csv, options_.csv_mode); rc != 0) return rc;
            if (!csv_.begin() || !write_csv_header()) return csv_failure();
        }
        return 0;
    }

    int connect() {
        BrokerCallbacks callbacks;
        // May run before client_ is assigned, as BrokerClient::connect() returns only after the
        // broker's answer; on_connected() therefore sets flags and leaves client_ alone.
        callbacks.connected = [this] { on_connected(); };
        callbacks.lost = [this](const std::string& why) {
            if (!ever_connected_.load()) return;  // the refusal is told by connect()
            std::fprintf(stderr, "tavrin: lost the broker at %s (%s): reconnecting\n",
                         options_.broker->url.text().c_str(), why.c_str());
        };
        callbacks.message = [this](const std::string& topic, std::string payload) {
            inbox_.put(topic, std::move(payload));
        };
        std::string error;
        const std::string id =
            options_.client_id.empty() ? default_client_id(options_) : options_.client_id;
        // The false asks for a kept session; a clean one would lose the readings published while
        // the collector was away.
        client_ = BrokerClient::connect(*options_.broker, id, false, nullptr, std::move(callbacks),
                                        &error);
        if (!client_) {
            std::fprintf(stderr, "tavrin: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }

    // Until a signal: what came, stored in one transaction per batch. 0, or 1 after a failed write.
    int collect(const InterruptWatch& interrupt) {
        bool ok = true;
        while (ok && !interrupt.wait_until(std::chrono::steady_clock::now() + kBatchTime))
            ok = store_batch();
        // disconnect() waits for the network thread, so nothing enters the inbox after it and the
        // last batch is complete. With client_ gone, that batch does not try to subscribe. After a
        // failed write it is skipped and the result stays 1.
        client_->disconnect();
        client_.reset();
        if (ok) ok = store_batch();  // what came before the disconnect
        return ok ? 0 : 1;
    }

    // The closing lines: the counts on stderr, the table on stdout.
    int finish(int status) {
        std::fprintf(stderr,
                     "tavrin: collected %ld readings (%ld duplicates dropped, %ld malformed "
                     "messages)\n",
                     stored_, duplicates_, malformed_);
        // The close is tried after a failure too, but its own error is told only when nothing
        // failed before, so the first cause is the one that counts.
        if (csv_.is_open() && !csv_.output().close() && status == 0) status = csv_failure();
        if (status == 0 && options_.summary && store_) return print_summary(*store_);
        return status;
    }

    static int print_summary(ReadingStore& store) {
        std::vector<std::string> lines;
        std::string error;
        if (!store.summary(&lines, &error)) {
            std::fprintf(stderr, "tavrin: %s\n", error.c_str());
            return 1;
        }
        CheckedOutput out(stdout, "stdout");
        for (const std::string& line : lines)
            out.line(line);
        if (out.failed()) {
            std::fprintf(stderr, "tavrin: %s\n", out.failure().c_str());
            return 1;
        }
        return 0;
    }

  private:
    // On the network thread: the main thread subscribes (again) at its next batch.
    void on_connected() {
        ever_connected_.store(true);
        subscribe_.store(true);
    }

    bool store_batch() {
        // exchange() reads and clears the flag in one step, so a reconnection during the
        // subscribing sets it anew and is served by the next batch.
        if (client_ && subscribe_.exchange(false)) {
            // With the prefix "plant/line3" this asks for "plant/line3/+/+/run" and
            // "plant/line3/+/+/reading", one '+' each for station and meter.
            for (const char* kind : {"run", "reading"})
                client_->subscribe(options_.broker->url.prefix + "/+/+/" + kind);
            std::fprintf(stderr, "tavrin: %s %s/+/+/reading at %s\n",
                         connections_++ == 0 ? "collecting" : "the broker is back: collecting",
                         options_.broker->url.prefix.c_str(), options_.broker->url.text().c_str());
        }
        std::vector<RunMessage> runs;
        std::vector<ReadingMessage> readings;
        for (auto& [topic, payload] : inbox_.take())
            sort_message(topic, payload, runs, readings);
        if (readings.empty() && runs.empty()) return true;
        if (store_) {
            long stored = 0;
            std::string error;
            if (!store_->store(runs, readings, &stored, &error)) {
                std::fprintf(stderr, "tavrin: %s\n", error.c_str());
                return false;
            }
            stored_ += stored;
            // Readings that store() did not count as stored are taken as duplicates: 5 handed in
            // and 3 stored add 2.
            duplicates_ += static_cast<long>(readings.size()) - stored;
            return true;
        }
        return write_csv(readings);
    }

    // A message that is not one of ours is logged and left.
    void sort_message(const std::string& topic, const std::string& payload,
                      std::vector<RunMessage>& runs, std::vector<ReadingMessage>& readings) {
        // Accepted messages return early; what falls through to the end is malformed, with the
        // reason in error. It stops neither the batch nor the collector.
        const TopicParts parts = split_topic(options_.broker->url.prefix, topic);
        std::string error;
        if (parts.kind == "reading") {
            if (auto reading = parse_reading(payload, &error); reading) {
                // Station and meter stand in both the topic and the payload and must agree: a
                // payload of station "s2" under "plant/line3/s1/m1/reading" is malformed.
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
        ++malformed_;
        const std::string shown =
            payload.size() > kShownPayload ? payload.substr(0, kShownPayload) + "..." : payload;
        std::fprintf(stderr, "tavrin: malformed message on %s: %s; left out: %s\n", topic.c_str(),
                     error.c_str(), shown.c_str());
    }

    bool write_csv_header() {
        CheckedOutput& out = csv_.output();
        out.line(std::string("# tavrin ") + TAVRIN_VERSION + " collect");
        out.line("# from: " + options_.broker->url.text());
        return out.line(
            "station,meter,group,address,run,seq,time,value,unit,status,source,verdict");
    }

    bool write_csv(const std::vector<ReadingMessage>& readings) {
        for (const ReadingMessage& r : readings) {
            // QoS 1 may deliver a message more than once; the second member is false when this run
            // and seq were already written.
            if (!seen_.emplace(r.run, r.seq).second) {
                ++duplicates_;
                continue;
            }
            // A reading without a value leaves its column empty, so the row keeps the 12 fields of
            // the header.
            const std::string value = r.value ? number10(*r.value) : std::string();
            csv_.output().line(r.station + "," + r.meter + "," + std::to_string(r.group) + "," +
                               std::to_string(r.address) + "," + r.run + "," +
                               std::to_string(r.seq) + "," + r.time + "," + value + "," + r.unit +
                               "," + std::to_string(r.status) + "," + r.source + "," + r.verdict);
            ++stored_;
        }
        if (csv_.output().failed()) {
            csv_failure();
            return false;
        }
        return true;
    }

    int csv_failure() {
        std::fprintf(stderr, "tavrin: %s\n", csv_.output().failure().c_str());
        return 1;
    }

    // A reference, not a copy: the options must outlive the collector, and broker must hold a
    // value, which run_collect() checks before it makes one.
    const CollectOptions& options_;
    std::unique_ptr<ReadingStore> store_;
    CsvLog csv_;
    std::unique_ptr<BrokerClient> client_;
    Inbox inbox_;
    // Set on the network thread and cleared on the main one, hence atomic.
    std::atomic<bool> subscribe_{false};
    std::atomic<bool> ever_connected_{false};
    std::set<std::pair<std::string, std::int64_t>> seen_;
    int connections_ = 0;
    long stored_ = 0;
    long duplicates_ = 0;
    long malformed_ = 0;
};

}  // namespace

int run_collect(const CollectOptions& options) {
    if (!options.broker) {
        // Looked for before opening, so that a mistyped path ends with this message.
        if (access(options.db.c_str(), F_OK) != 0) {
            std::fprintf(stderr, "tavrin: there is no database %s to summarise\n",
                         options.db.c_str());
            return 1;
        }
        std::string error;
        auto store = ReadingStore::open(options.db, &error);
        if (!store) {
            std::fprintf(stderr, "tavrin: %s\n", error.c_str());
            return 1;
        }
        return Collector::print_summary(*store);
    }
    InterruptWatch interrupt("tavrin: stopping: storing what has come\n");
    Collector collector(options);
    // A failure here or in connect() returns at once, without the closing counts of finish().
    if (const int rc = collector.open_outputs(); rc != 0) return rc;
    if (const int rc = collector.connect(); rc != 0) return rc;
    return collector.finish(collector.collect(interrupt));
}

}  // namespace tavrin::tool
