/*
 * Wraps a libmosquitto client in a BrokerClient, whose private Impl holds the library handle, the
 * callbacks and the state shared with the network thread. connect() sets everything up, starts
 * that thread and sleeps until on_connect or on_log has turned kWaiting into an answer, or the
 * time runs out. After that the library reconnects on its own, and the static handlers turn its
 * events into BrokerCallbacks. The mutex guards state, refusal, last_loss and kept_subscriptions;
 * it is released before a callback or a subscription, so a callback may itself call
 * keep_subscribed().
 */
#include "broker.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace tavrin::fleet {
namespace {

constexpr int kKeepAliveSeconds = 10;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

struct BrokerClient::Impl {
    // Describes the first answer only: once it has left kWaiting nothing sets it again, so a later
    // loss or reconnection does not undo kAccepted.
    enum class State { kWaiting, kAccepted, kRefused };

    mosquitto* mosq = nullptr;
    BrokerCallbacks callbacks;
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::kWaiting;
    std::string refusal;
    std::string last_loss;
    std::vector<std::string> kept_subscriptions;
    bool loop_running = false;

    ~Impl() {
        if (mosq == nullptr) return;
        if (loop_running) {
            // The disconnect comes first because mosquitto_loop_stop() without force waits for the
            // thread, which ends only once a disconnect was asked for. The handle may be destroyed
            // only after that, as the running loop uses it.
            mosquitto_disconnect(mosq);
            mosquitto_loop_stop(mosq, false);
        }
        mosquitto_destroy(mosq);
    }

    static Impl& of(void* obj) { return *static_cast<Impl*>(obj); }

    static void on_connect(mosquitto* /*mosq*/, void* obj, int rc) {
        Impl& self = of(obj);
        {
            const std::lock_guard lock(self.mutex);
            if (self.state == State::kWaiting) {
                self.state = rc == 0 ? State::kAccepted : State::kRefused;
                self.refusal = mosquitto_connack_string(rc);
            }
        }
        self.changed.notify_all();
        if (rc == 0) {
            // Goes out before connected() runs, so that callback may rely on the kept patterns
            // having been requested again.
            self.subscribe_again();
            if (self.callbacks.connected) self.callbacks.connected();
        } else if (self.callbacks.lost) {
            self.callbacks.lost(std::string("the broker refused the connection: ") +
                                mosquitto_connack_string(rc));
        }
    }

    void subscribe_again() {
        std::vector<std::string> patterns;
        {
            const std::lock_guard lock(mutex);
            patterns = kept_subscriptions;
        }
        for (const std::string& pattern : patterns)
            mosquitto_subscribe(mosq, nullptr, pattern.c_str(), 1);
    }

    static void on_disconnect(mosquitto* /*mosq*/, void* obj, int rc) {
        Impl& self = of(obj);
        if (rc == 0) return;  // asked for
        const std::string why = describe(rc);
        {
            const std::lock_guard lock(self.mutex);
            self.last_loss = why;
        }
        if (self.callbacks.lost) self.callbacks.lost(why);
    }

    // The library says why a TLS handshake failed only in its log: a first connection that
    // fails so is refused at once, as waiting cannot mend it.
    static void on_log(mosquitto* /*mosq*/, void* obj, int level, const char* text) {
        if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
        Impl& self = of(obj);
        {
            const std::lock_guard lock(self.mutex);
            // Kept as the reason wait_for_answer() gives on a time-out. A line that names OpenSSL
            // during the first wait also ends that wait; after the first answer it changes
            // last_loss only.
            self.last_loss = text;
            if (self.state != State::kWaiting || std::strstr(text, "OpenSSL") == nullptr) return;
            self.state = State::kRefused;
            self.refusal = std::string("the TLS handshake failed: ") + text;
        }
        self.changed.notify_all();
    }

    static void on_publish(mosquitto* /*mosq*/, void* obj, int mid) {
        Impl& self = of(obj);
        if (self.callbacks.acknowledged) self.callbacks.acknowledged(mid);
    }

    static void on_message(mosquitto* /*mosq*/, void* obj, const mosquitto_message* message) {
        Impl& self = of(obj);
        if (!self.callbacks.message || message == nullptr || message->topic == nullptr) return;
        // An MQTT payload is bytes with a length and no closing zero, and the library frees the
        // message after the callback, hence the copy. A length of 0 gives an empty string.
        std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
        self.callbacks.message(message->topic, std::move(payload));
    }

    // Settings before the first connection: protocol, user, will, TLS, reconnect delays.
    int configure(const BrokerOptions& options, const std::optional<std::string>& password,
                  const BrokerWill* will) const {
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(mosq, on_connect);
        mosquitto_disconnect_callback_set(mosq, on_disconnect);
        mosquitto_publish_callback_set(mosq, on_publish);
        mosquitto_message_callback_set(mosq, on_message);
        mosquitto_log_callback_set(mosq, on_log);
        // Retries after 1 s at first and 2 s at most, growing linearly.
        mosquitto_reconnect_delay_set(mosq, 1, 2, false);
        int rc = MOSQ_ERR_SUCCESS;
        if (!options.user.empty()) {
            // A user without a password is passed with a null pointer, which differs from an empty
            // password. Without a user the password is not used at all.
            rc = mosquitto_username_pw_set(mosq, options.user.c_str(),
                                           password ? password->c_str() : nullptr);
            if (rc != MOSQ_ERR_SUCCESS) return rc;
        }
        if (will != nullptr) {
            // QoS 1 and retained: the broker keeps the published will, so a subscriber that comes
            // later still gets it.
            rc = mosquitto_will_set(mosq, will->topic.c_str(),
                                    static_cast<int>(will->payload.size()), will->payload.data(), 1,
                                    true);
            if (rc != MOSQ_ERR_SUCCESS) return rc;
        }
        if (options.url.tls) {
            // libmosquitto needs a CA file or a CA directory: a given file is used alone,
            // otherwise the system's directory serves.
            const char* ca_file = options.ca_file.empty() ? nullptr : options.ca_file.c_str();
            const char* ca_path = ca_file == nullptr ? "/etc/ssl/certs" : nullptr;
            rc = mosquitto_tls_set(mosq, ca_file, ca_path, nullptr, nullptr, nullptr);
        }
        return rc;
    }

    // Waits for the broker's first answer; "" when it accepted.
    std::string wait_for_answer(const BrokerOptions& options) {
        using namespace std::chrono;
        const auto start = steady_clock::now();
        const auto deadline = start + duration_cast<steady_clock::duration>(
                                          duration<double>(options.connect_timeout));
        std::unique_lock lock(mutex);
        bool told = false;
        while (state == State::kWaiting) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                return "no answer from the broker at " + options.url.text() + " within " +
                       std::to_string(static_cast<long>(options.connect_timeout)) + " s" +
                       (last_loss.empty() ? std::string() : " (" + last_loss + ")");
            }
            if (!told && now - start >= seconds(1)) {
                std::fprintf(stderr, "tavrin: waiting for the broker at %s (up to %g s)\n",
                             options.url.text().c_str(), options.connect_timeout);
                told = true;
            }
            // Sleeps at most 200 ms at a time, so the one-second note comes out by about 1.2 s
            // though nothing notifies. Near the end the deadline cuts the last sleep short.
            changed.wait_until(lock, std::min(deadline, now + milliseconds(200)));
        }
        if (state == State::kRefused) {
            // on_log() opens its refusals with these words. What follows the first ": " is the
            // library's own text, so "the TLS handshake failed: OpenSSL Error" leaves "OpenSSL
            // Error" to stand after the broker's URL.
            if (refusal.starts_with("the TLS")) {
                return "the TLS handshake with the broker at " + options.url.text() +
                       " failed: " + refusal.substr(refusal.find(": ") + 2);
            }
            return "the broker at " + options.url.text() + " refused the connection: " + refusal;
        }
        return {};
    }
};

BrokerClient::BrokerClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is complete, as unique_ptr needs the whole type to delete it.
BrokerClient::~BrokerClient() = default;

std::unique_ptr<BrokerClient> BrokerClient::connect(const BrokerOptions& options,
                                                    const std::string& client_id, bool clean,
                                                    const BrokerWill* will,
                                                    BrokerCallbacks callbacks, std::string* error) {
    init_library();
    const auto password = broker_password(options, error);
    // The outer optional is empty on failure only; having no password yields an engaged one that
    // holds none.
    if (!password) return nullptr;
    if (!options.ca_file.empty() && access(options.ca_file.c_str(), R_OK) != 0) {
        *error = "cannot read the CA file " + options.ca_file + ": " + std::strerror(errno);
        return nullptr;
    }
    auto impl = std::make_unique<Impl>();
    // Set before the thread exists, so the handlers can read callbacks without a lock.
    impl->callbacks = std::move(callbacks);
    // The library hands the Impl pointer to the handlers. Moving the unique_ptr into BrokerClient
    // later leaves the Impl at the same address, so the pointer stays valid.
    impl->mosq = mosquitto_new(client_id.c_str(), clean, impl.get());
    if (impl->mosq == nullptr) {
        *error = std::string("cannot make an MQTT client: ") + std::strerror(errno);
        return nullptr;
    }
    if (const int rc = impl->configure(options, *password, will); rc != MOSQ_ERR_SUCCESS) {
        *error = "cannot set up the MQTT client: " + describe(rc);
        return nullptr;
    }
    const int rc = mosquitto_connect_async(impl->mosq, options.url.host.c_str(), options.url.port,
                                           kKeepAliveSeconds);
    if (rc == MOSQ_ERR_EAI) {
        *error =
            "cannot find the broker's host " + options.url.host + " (the name does not resolve)";
        return nullptr;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = "cannot reach the broker at " + options.url.text() + ": " + describe(rc);
        return nullptr;
    }
    if (const int loop = mosquitto_loop_start(impl->mosq); loop != MOSQ_ERR_SUCCESS) {
        *error = "cannot start the MQTT client's thread: " + describe(loop);
        return nullptr;
    }
    // Set before the wait, so that a refusal or a time-out, which drops impl, still stops the
    // thread.
    impl->loop_running = true;
    if (std::string refusal = impl->wait_for_answer(options); !refusal.empty()) {
        *error = std::move(refusal);
        return nullptr;
    }
    return std::unique_ptr<BrokerClient>(new BrokerClient(std::move(impl)));
}

int BrokerClient::publish(const std::string& topic, const std::string& payload, bool retain,
                          int* mid) {
    return mosquitto_publish(impl_->mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), 1, retain);
}

int BrokerClient::subscribe(const std::string& pattern) {
    return mosquitto_subscribe(impl_->mosq, nullptr, pattern.c_str(), 1);
}

int BrokerClient::keep_subscribed(const std::string& pattern) {
    {
        // Kept before the first try: a reconnection in between already includes the pattern, and a
        // failed try is repeated at the next one. A pattern subscribed twice is replaced at the
        // broker, not doubled.
        const std::lock_guard lock(impl_->mutex);
        impl_->kept_subscriptions.push_back(pattern);
    }
    return subscribe(pattern);
}

void BrokerClient::disconnect() {
    // A second call does nothing, and clearing loop_running keeps the destructor from stopping the
    // thread again. The stop waits for the network thread, so this call belongs outside the
    // callbacks.
    if (!impl_->loop_running) return;
    mosquitto_disconnect(impl_->mosq);
    mosquitto_loop_stop(impl_->mosq, false);
    impl_->loop_running = false;
}

std::string BrokerClient::describe(int mosquitto_error) {
    // This code leaves its cause in errno, so describe() must follow the failed call directly.
    if (mosquitto_error == MOSQ_ERR_ERRNO) return std::strerror(errno);
    if (mosquitto_error == MOSQ_ERR_CONN_LOST) return "the connection to the broker was lost";
    return mosquitto_strerror(mosquitto_error);
}

}  // namespace tavrin::fleet
