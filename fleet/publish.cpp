#include "publish.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "broker.h"

namespace tavrin::fleet {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Messages handed to the client library and not yet acknowledged, at most.
constexpr std::size_t kWindow = 100;
// After the readings have gone: how long the "offline" status may take.
constexpr auto kGoodbyeTime = std::chrono::seconds(2);
// A reading the collector lacks goes again no sooner than this after the broker took it, and
// twice as long after each time it went again: a collector that is behind sees each once or
// twice, not once per commit.
constexpr auto kFirstResend = std::chrono::seconds(1);
constexpr int kMostResendDoublings = 4;

std::string random_hex(int digits) {
    std::random_device device;
    std::string out;
    while (static_cast<int>(out.size()) < digits) {
        const unsigned value = device();
        for (int i = 0; i < 8 && static_cast<int>(out.size()) < digits; ++i)
            out += "0123456789abcdef"[(value >> (4 * i)) & 0xF];
    }
    return out;
}

// A text from outside, fit for a terminal: bytes other than printable ASCII as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

// "0.4", "12": tenths below ten seconds.
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, seconds < 10.0 ? "%.1f" : "%.0f", seconds);
    return text;
}

class QueuedPublisher final : public Publisher {
  public:
    explicit QueuedPublisher(const PublishOptions& options)
        : options_(options),
          window_(std::min<std::size_t>(kWindow, static_cast<std::size_t>(options.buffer))),
          reading_topic_(reading_topic(options.broker.url.prefix, options.station, options.meter)),
          stored_topic_(stored_topic(options.broker.url.prefix, options.station, options.meter)) {}

    ~QueuedPublisher() override {
        if (!finished_ && client_) goodbye();
        stop_sender();
        // Its thread calls back into this object: it goes first.
        client_.reset();
    }

    bool connect(std::string* error) {
        const BrokerWill will{status_topic(options_.broker.url.prefix, options_.station),
                              "offline"};
        BrokerCallbacks callbacks;
        callbacks.connected = [this] { on_connected(); };
        callbacks.lost = [this](const std::string& why) { on_lost(why); };
        callbacks.acknowledged = [this](int mid) { on_acknowledged(mid); };
        callbacks.message = [this](const std::string& topic, std::string payload) {
            if (topic == stored_topic_) on_stored(payload);
        };
        client_ = BrokerClient::connect(options_.broker, "tavrin-" + random_hex(16), true, &will,
                                        std::move(callbacks), error);
        if (!client_) return false;
        listening_since_ = SteadyClock::now();
        client_->keep_subscribed(stored_topic_);
        sender_ = std::thread([this] { send_loop(); });
        return true;
    }

    void run(const RunMessage& run) override {
        {
            const std::lock_guard lock(mutex_);
            run_id_ = run.run;
        }
        enqueue(Outgoing{run_topic(options_.broker.url.prefix, options_.station, options_.meter),
                         run.json(), true});
    }

    void reading(const ReadingMessage& reading) override {
        Outgoing message{reading_topic_, reading.json(), false, true};
        message.seq = reading.seq;
        Room room;
        {
            const std::lock_guard lock(mutex_);
            ++readings_;
            if (sending_.size() + kept_.size() >= static_cast<std::size_t>(options_.buffer))
                room = make_room();
            ++pending_readings_;
            sending_.insert(message.seq);
            queue_.push_back(std::move(message));
        }
        wake_.notify_all();
        if (room.first_drop) {
            std::fprintf(stderr,
                         "tavrin: the buffer for the broker is full (%ld readings): dropping the "
                         "oldest; the CSV log keeps them all\n",
                         options_.buffer);
        }
        if (room.first_forgotten) {
            std::fprintf(stderr,
                         "tavrin: the buffer is full of readings the collector has not confirmed "
                         "(%ld): the oldest are no longer kept to be sent again; the CSV log "
                         "keeps them all\n",
                         options_.buffer);
        }
    }

    bool finish(std::vector<std::string>* lines,
                const std::function<bool()>& interrupted) override {
        using namespace std::chrono;
        const auto deadline = SteadyClock::now() + duration_cast<SteadyClock::duration>(
                                                       duration<double>(options_.end_timeout));
        std::unique_lock lock(mutex_);
        wait_for_drain(lock, deadline, interrupted);
        const long undelivered = pending_readings_;
        if (readings_ > 0 && (options_.confirm || collector_heard_))
            wait_for_confirmation(lock, deadline, interrupted);
        const bool confirmed = all_confirmed();
        std::vector<std::string> stored = stored_lines();
        lock.unlock();
        goodbye();
        lines->push_back("published: " + std::to_string(delivered_) + " of " +
                         std::to_string(readings_) + " readings to " + options_.broker.url.text() +
                         " as " + options_.station + "/" + options_.meter + " (buffer " +
                         std::to_string(options_.buffer) + " readings)");
        if (dropped_ != 0) {
            lines->push_back("dropped: " + std::to_string(dropped_) +
                             " readings, the oldest while the buffer was full");
        }
        if (undelivered != 0) {
            lines->push_back("not delivered: " + std::to_string(undelivered) +
                             " readings (the broker did not take them in time)");
        }
        lines->insert(lines->end(), stored.begin(), stored.end());
        if (dropped_ != 0 || undelivered != 0) {
            failure_ =
                "not every reading reached the broker (the summary says how many did not); the "
                "CSV log, if any, has them all";
            return false;
        }
        if (options_.confirm && !confirmed) {
            failure_ =
                "--confirm: the collector has not confirmed every reading stored (the summary "
                "says how many it has); the CSV log, if any, has them all";
            return false;
        }
        return true;
    }

    std::string failure() const override { return failure_; }

  private:
    struct Outgoing {
        std::string topic;
        std::string payload;
        bool retain = false;
        bool is_reading = false;
        std::int64_t seq = 0;
        int resends = 0;  // 0: its first time; else the times it went again, this one included
        std::uint64_t order = 0;
    };

    // A reading the broker has taken and the collector has not confirmed stored.
    struct KeptReading {
        std::string payload;
        SteadyClock::time_point taken;  // by the broker, the last time it went
        int resends = 0;
    };

    struct Room {
        bool first_drop = false;
        bool first_forgotten = false;
    };

    // "offline" on the status topic (the last will goes only when the connection breaks), then a
    // clean disconnect.
    void goodbye() {
        finished_ = true;
        enqueue(
            Outgoing{status_topic(options_.broker.url.prefix, options_.station), "offline", true});
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kGoodbyeTime,
                           [&] { return queue_.empty() && in_flight_.empty(); });
        }
        stop_sender();
        client_->disconnect();
    }

    void enqueue(Outgoing message) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        wake_.notify_all();
    }

    // Under the lock, with the buffer full: the oldest reading the broker has taken goes (the
    // collector most likely has it), else the oldest one not yet handed to the library.
    Room make_room() {
        Room room;
        if (!kept_.empty()) {
            kept_.erase(kept_.begin());
            room.first_forgotten = collector_heard_ && !forgotten_told_;
            forgotten_told_ = forgotten_told_ || collector_heard_;
            return room;
        }
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (!it->is_reading) continue;
            sending_.erase(it->seq);
            // One going again had reached the broker once: it is not counted as dropped.
            if (it->resends == 0) {
                --pending_readings_;
                ++dropped_;
                room.first_drop = dropped_ == 1;
            }
            queue_.erase(it);
            return room;
        }
        return room;
    }

    void wait_for_drain(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline,
                        const std::function<bool()>& interrupted) {
        using namespace std::chrono;
        const auto start = SteadyClock::now();
        bool told = false;
        while (pending_readings_ != 0 && SteadyClock::now() < deadline && !interrupted()) {
            if (!told && SteadyClock::now() - start >= seconds(1)) {
                std::fprintf(stderr,
                             "tavrin: sending the last %ld readings to the broker (up to %g s)\n",
                             pending_readings_, options_.end_timeout);
                told = true;
            }
            wake_.wait_until(lock, std::min(deadline, SteadyClock::now() + milliseconds(200)));
        }
    }

    void wait_for_confirmation(std::unique_lock<std::mutex>& lock, SteadyClock::time_point deadline,
                               const std::function<bool()>& interrupted) {
        using namespace std::chrono;
        const auto start = SteadyClock::now();
        bool told = false;
        while (!all_confirmed() && SteadyClock::now() < deadline && !interrupted()) {
            if (!told && SteadyClock::now() - start >= seconds(1)) {
                const long stored = latest_ ? static_cast<long>(latest_->stored) : 0;
                std::fprintf(stderr,
                             "tavrin: waiting for the collector to confirm the last %ld readings "
                             "stored (up to %g s in all)\n",
                             readings_ - stored, options_.end_timeout);
                told = true;
            }
            wake_.wait_until(lock, std::min(deadline, SteadyClock::now() + milliseconds(200)));
        }
    }

    // Under the lock.
    bool all_confirmed() const {
        return readings_ == 0 || (latest_ && latest_->stored >= readings_);
    }

    // Under the lock: what the collector said of this run, for the summary.
    std::vector<std::string> stored_lines() const {
        std::vector<std::string> lines;
        if (latest_) {
            lines.push_back("stored by the collector: " + std::to_string(latest_->stored) + " of " +
                            std::to_string(readings_) + " readings");
            if (const std::int64_t lacking = not_held(*latest_); lacking != 0) {
                lines.push_back("not held: " + std::to_string(lacking) +
                                " readings the collector lacks had left the station's buffer "
                                "(the CSV log has them)");
            }
        } else {
            const std::chrono::duration<double> listened = SteadyClock::now() - listening_since_;
            lines.push_back("stored by the collector: no collector answered within " +
                            seconds_text(listened.count()) + " s");
        }
        if (malformed_stored_ != 0) {
            lines.push_back("left out: " + std::to_string(malformed_stored_) +
                            " malformed messages on " + stored_topic_);
        }
        return lines;
    }

    // Sends what is queued; when a reading the collector lacks had to wait before it could go
    // again, looks at the last stored message again at its time.
    void send_loop() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (resend_due_ && SteadyClock::now() >= *resend_due_) {
                resend_due_.reset();
                if (latest_) send_again(*latest_);
            }
            if (can_send()) {
                send_one(lock);
            } else if (resend_due_) {
                wake_.wait_until(lock, *resend_due_);
            } else {
                wake_.wait(lock);
            }
        }
    }

    // Under the lock.
    bool can_send() const { return connected_ && !queue_.empty() && in_flight_.size() < window_; }

    // Hands the first queued message to the library, the lock released meanwhile.
    void send_one(std::unique_lock<std::mutex>& lock) {
        Outgoing message = std::move(queue_.front());
        queue_.pop_front();
        message.order = ++order_;
        publishing_ = true;
        lock.unlock();
        int mid = 0;
        const int rc = client_->publish(message.topic, message.payload, message.retain, &mid);
        lock.lock();
        publishing_ = false;
        if (rc != 0) {
            queue_.push_front(std::move(message));
            wake_.wait_for(lock, std::chrono::milliseconds(100));
            return;
        }
        if (early_acks_.contains(mid)) {
            acknowledge(std::move(message));
        } else {
            in_flight_.emplace(mid, std::move(message));
        }
        early_acks_.clear();
    }

    void stop_sender() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (sender_.joinable()) sender_.join();
    }

    // Under the lock: the broker has taken the message. A reading is kept until the collector
    // confirms it stored.
    void acknowledge(Outgoing&& message) {
        if (!message.is_reading) return;
        sending_.erase(message.seq);
        if (message.resends == 0) {
            ++delivered_;
            --pending_readings_;
        }
        if (latest_ && latest_->confirms(message.seq)) return;
        const auto now = SteadyClock::now();
        kept_[message.seq] = KeptReading{std::move(message.payload), now, message.resends};
        if (message.resends == 0) return;
        // A reading sent again may be lost again (a collector killed before its commit): unless
        // a confirmation comes first, the latest stored message is looked at again then.
        const auto due = now + resend_wait(message.resends);
        resend_due_ = resend_due_ ? std::min(*resend_due_, due) : due;
    }

    static SteadyClock::duration resend_wait(int resends) {
        return kFirstResend * (1 << std::min(resends, kMostResendDoublings));
    }

    void on_acknowledged(int mid) {
        {
            const std::lock_guard lock(mutex_);
            const auto it = in_flight_.find(mid);
            if (it == in_flight_.end()) {
                // The publish that got this id may not have returned yet.
                if (publishing_) early_acks_.insert(mid);
                return;
            }
            acknowledge(std::move(it->second));
            in_flight_.erase(it);
        }
        wake_.notify_all();
    }

    // On the network thread: what the collector holds. One of another run (retained from an
    // earlier one) tells only that a collector serves this station.
    void on_stored(const std::string& payload) {
        if (payload.empty()) return;  // a retained message cleared
        std::string error;
        auto message = parse_stored(payload, &error);
        if (!message) {
            bool first = false;
            {
                const std::lock_guard lock(mutex_);
                first = ++malformed_stored_ == 1;
            }
            if (first) {
                std::fprintf(stderr,
                             "tavrin: malformed message on %s: %s; left out (the summary counts "
                             "any more)\n",
                             stored_topic_.c_str(), printable(error).c_str());
            }
            return;
        }
        std::int64_t lacking = 0;
        bool tell_lacking = false;
        {
            const std::lock_guard lock(mutex_);
            collector_heard_ = true;
            if (message->run != run_id_) return;
            // The database only grows: a message that holds fewer is older than the latest, come
            // late from another collector of a share group, and would ask for what is stored.
            if (latest_ && message->stored < latest_->stored) return;
            latest_ = std::move(*message);
            release_confirmed(*latest_);
            lacking = send_again(*latest_);
            tell_lacking = lacking != 0 && !lacking_told_;
            lacking_told_ = lacking_told_ || tell_lacking;
        }
        wake_.notify_all();
        if (tell_lacking) {
            std::fprintf(stderr,
                         "tavrin: the collector lacks %lld readings that have left the station's "
                         "buffer (--publish-buffer); the CSV log has them\n",
                         static_cast<long long>(lacking));
        }
    }

    // Under the lock: the kept readings the message confirms go.
    void release_confirmed(const StoredMessage& message) {
        kept_.erase(kept_.begin(), kept_.upper_bound(message.through));
        const std::int64_t told = message.told_through();
        for (auto it = kept_.begin(); it != kept_.end() && it->first <= told;) {
            it = message.confirms(it->first) ? kept_.erase(it) : std::next(it);
        }
    }

    // Under the lock: the missing readings this station keeps go again, each once its wait is
    // over (the sender thread looks again then). How many it lacks that are not held here.
    std::int64_t send_again(const StoredMessage& message) {
        const auto now = SteadyClock::now();
        for (const SeqRange& range : message.missing) {
            const std::int64_t last = std::min<std::int64_t>(range.last, readings_);
            for (auto it = kept_.lower_bound(range.first);
                 it != kept_.end() && it->first <= last;) {
                KeptReading& kept = it->second;
                const auto due = kept.taken + resend_wait(kept.resends);
                if (due > now) {
                    resend_due_ = resend_due_ ? std::min(*resend_due_, due) : due;
                    ++it;
                    continue;
                }
                Outgoing again{reading_topic_, std::move(kept.payload), false, true};
                again.seq = it->first;
                again.resends = kept.resends + 1;
                sending_.insert(again.seq);
                queue_.push_back(std::move(again));
                it = kept_.erase(it);
            }
        }
        return not_held(message);
    }

    // Under the lock: the seqs the message lists as missing, of those this run took, that are
    // neither kept nor on their way.
    std::int64_t not_held(const StoredMessage& message) const {
        std::int64_t lacking = 0;
        for (const SeqRange& range : message.missing) {
            const std::int64_t last = std::min<std::int64_t>(range.last, readings_);
            if (range.first > last) break;
            lacking += last - range.first + 1;
            for (auto it = kept_.lower_bound(range.first); it != kept_.end() && it->first <= last;
                 ++it)
                --lacking;
            for (auto it = sending_.lower_bound(range.first); it != sending_.end() && *it <= last;
                 ++it)
                --lacking;
        }
        return lacking;
    }

    // Whatever the broker had not acknowledged goes again, in its order: a consumer drops the
    // duplicates by run and sequence number.
    void on_connected() {
        long waiting = 0;
        bool was_lost = false;
        {
            const std::lock_guard lock(mutex_);
            std::map<std::uint64_t, Outgoing> again;
            for (auto& [mid, message] : in_flight_)
                again.emplace(message.order, std::move(message));
            in_flight_.clear();
            for (auto it = again.rbegin(); it != again.rend(); ++it)
                queue_.push_front(std::move(it->second));
            queue_.push_front(Outgoing{status_topic(options_.broker.url.prefix, options_.station),
                                       "online", true});
            connected_ = true;
            ever_connected_ = true;
            was_lost = lost_;
            lost_ = false;
            waiting = pending_readings_;
        }
        wake_.notify_all();
        if (was_lost) {
            std::fprintf(stderr,
                         "tavrin: the broker at %s is back: sending %ld buffered readings\n",
                         options_.broker.url.text().c_str(), waiting);
        }
    }

    void on_lost(const std::string& why) {
        bool first = false;
        {
            const std::lock_guard lock(mutex_);
            connected_ = false;
            // Before the first connection the refusal is the caller's to tell.
            first = !lost_ && ever_connected_;
            lost_ = ever_connected_;
        }
        if (first) {
            std::fprintf(stderr,
                         "tavrin: lost the broker at %s (%s): measuring on, buffering up to %ld "
                         "readings\n",
                         options_.broker.url.text().c_str(), why.c_str(), options_.buffer);
        }
    }

    PublishOptions options_;
    std::size_t window_;
    const std::string reading_topic_;
    const std::string stored_topic_;
    std::unique_ptr<BrokerClient> client_;
    std::thread sender_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Outgoing> queue_;
    std::map<int, Outgoing> in_flight_;
    std::set<int> early_acks_;
    std::uint64_t order_ = 0;
    bool connected_ = false;
    bool lost_ = false;
    bool ever_connected_ = false;
    bool publishing_ = false;
    bool stopping_ = false;
    bool finished_ = false;
    long readings_ = 0;
    long pending_readings_ = 0;  // queued or in flight the first time
    long delivered_ = 0;
    long dropped_ = 0;
    std::string failure_;
    // The collector's side: the buffer is sending_ and kept_ together.
    std::string run_id_;
    std::set<std::int64_t> sending_;  // the seqs of the readings queued or in flight
    std::map<std::int64_t, KeptReading> kept_;
    std::optional<StoredMessage> latest_;  // the last stored message of this run
    std::optional<SteadyClock::time_point> resend_due_;
    SteadyClock::time_point listening_since_;
    bool collector_heard_ = false;  // a stored message on the topic, of any run
    bool forgotten_told_ = false;
    bool lacking_told_ = false;
    long malformed_stored_ = 0;
};

}  // namespace

std::unique_ptr<Publisher> connect_publisher(const PublishOptions& options, std::string* error) {
    auto publisher = std::make_unique<QueuedPublisher>(options);
    if (!publisher->connect(error)) return nullptr;
    return publisher;
}

}  // namespace tavrin::fleet
