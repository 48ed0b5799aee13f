#include "publish.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "broker.h"

namespace tavrin::fleet {
namespace {

// Messages handed to the client library and not yet acknowledged, at most.
constexpr std::size_t kWindow = 100;
// After the readings have gone: how long the "offline" status may take.
constexpr auto kGoodbyeTime = std::chrono::seconds(2);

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

class QueuedPublisher final : public Publisher {
  public:
    explicit QueuedPublisher(const PublishOptions& options)
        : options_(options),
          window_(std::min<std::size_t>(kWindow, static_cast<std::size_t>(options.buffer))) {}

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
        client_ = BrokerClient::connect(options_.broker, "tavrin-" + random_hex(16), true, &will,
                                        std::move(callbacks), error);
        if (!client_) return false;
        sender_ = std::thread([this] { send_loop(); });
        return true;
    }

    void run(const RunMessage& run) override {
        enqueue(Outgoing{run_topic(options_.broker.url.prefix, options_.station, options_.meter),
                         run.json(), true, false});
    }

    void reading(const ReadingMessage& reading) override {
        Outgoing message{
            reading_topic(options_.broker.url.prefix, options_.station, options_.meter),
            reading.json(), false, true};
        bool first_drop = false;
        {
            const std::lock_guard lock(mutex_);
            ++readings_;
            if (pending_readings_ >= options_.buffer) first_drop = drop_oldest();
            ++pending_readings_;
            queue_.push_back(std::move(message));
        }
        wake_.notify_all();
        if (first_drop) {
            std::fprintf(stderr,
                         "tavrin: the buffer for the broker is full (%ld readings): dropping the "
                         "oldest; the CSV log keeps them all\n",
                         options_.buffer);
        }
    }

    bool finish(std::vector<std::string>* lines,
                const std::function<bool()>& interrupted) override {
        std::unique_lock lock(mutex_);
        wait_for_drain(lock, interrupted);
        const long undelivered = pending_readings_;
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
        return dropped_ == 0 && undelivered == 0;
    }

  private:
    // "offline" on the status topic (the last will goes only when the connection breaks), then a
    // clean disconnect.
    void goodbye() {
        finished_ = true;
        enqueue(Outgoing{status_topic(options_.broker.url.prefix, options_.station), "offline",
                         true, false});
        {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, kGoodbyeTime,
                           [&] { return queue_.empty() && in_flight_.empty(); });
        }
        stop_sender();
        client_->disconnect();
    }

    struct Outgoing {
        std::string topic;
        std::string payload;
        bool retain = false;
        bool is_reading = false;
        std::uint64_t order = 0;
    };

    void enqueue(Outgoing message) {
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(std::move(message));
        }
        wake_.notify_all();
    }

    // Under the lock: the oldest reading not yet handed to the library goes; true the first time.
    bool drop_oldest() {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (!it->is_reading) continue;
            queue_.erase(it);
            --pending_readings_;
            ++dropped_;
            return dropped_ == 1;
        }
        return false;
    }

    void wait_for_drain(std::unique_lock<std::mutex>& lock,
                        const std::function<bool()>& interrupted) {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        const auto deadline =
            start + duration_cast<steady_clock::duration>(duration<double>(options_.drain_timeout));
        bool told = false;
        while (pending_readings_ != 0 && steady_clock::now() < deadline && !interrupted()) {
            if (!told && steady_clock::now() - start >= seconds(1)) {
                std::fprintf(stderr,
                             "tavrin: sending the last %ld readings to the broker (up to %g s)\n",
                             pending_readings_, options_.drain_timeout);
                told = true;
            }
            wake_.wait_until(lock, std::min(deadline, steady_clock::now() + milliseconds(200)));
        }
    }

    void send_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] {
                return stopping_ || (connected_ && !queue_.empty() && in_flight_.size() < window_);
            });
            if (stopping_) return;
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
                continue;
            }
            if (early_acks_.contains(mid)) {
                acknowledge(message);
            } else {
                in_flight_.emplace(mid, std::move(message));
            }
            early_acks_.clear();
        }
    }

    void stop_sender() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (sender_.joinable()) sender_.join();
    }

    // Under the lock.
    void acknowledge(const Outgoing& message) {
        if (!message.is_reading) return;
        ++delivered_;
        --pending_readings_;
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
            acknowledge(it->second);
            in_flight_.erase(it);
        }
        wake_.notify_all();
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
                                       "online", true, false});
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
    long pending_readings_ = 0;  // queued or in flight
    long delivered_ = 0;
    long dropped_ = 0;
};

}  // namespace

std::unique_ptr<Publisher> connect_publisher(const PublishOptions& options, std::string* error) {
    auto publisher = std::make_unique<QueuedPublisher>(options);
    if (!publisher->connect(error)) return nullptr;
    return publisher;
}

}  // namespace tavrin::fleet
