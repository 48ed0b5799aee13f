// One connection to an MQTT broker (libmosquitto), kept up by the library's network thread: it
// reconnects by itself after a loss. The callbacks run on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker_url.h"

struct mosquitto;

namespace tavrin::fleet {

struct BrokerCallbacks {
    std::function<void()> connected;               // every (re)connection the broker accepted
    std::function<void(const std::string&)> lost;  // why the connection went
    std::function<void(int mid)> acknowledged;     // a QoS 1 message the broker has taken
    std::function<void(const std::string& topic, std::string payload)> message;
};

struct BrokerWill {
    std::string topic;
    std::string payload;
};

class BrokerClient {
  public:
    // Connects and waits for the broker's answer (up to options.connect_timeout). nullptr and a
    // sentence in *error when the name does not resolve, the broker cannot be reached, refuses
    // the user or the TLS handshake fails. clean: no session kept by the broker.
    static std::unique_ptr<BrokerClient> connect(const BrokerOptions& options,
                                                 const std::string& client_id, bool clean,
                                                 const BrokerWill* will, BrokerCallbacks callbacks,
                                                 std::string* error);
    ~BrokerClient();
    BrokerClient(const BrokerClient&) = delete;
    BrokerClient& operator=(const BrokerClient&) = delete;

    // QoS 1. 0 and the message id in *mid, or the library's error code.
    int publish(const std::string& topic, const std::string& payload, bool retain, int* mid);
    int subscribe(const std::string& pattern);
    // Subscribes now and again at every reconnection, before connected() runs (a clean session
    // forgets its subscriptions): 0, or the library's error code of this first try.
    int keep_subscribed(const std::string& pattern);
    // Ends the connection cleanly (no last will) and stops the network thread.
    void disconnect();

    // "connection refused: not authorised"
    static std::string describe(int mosquitto_error);

  private:
    struct Impl;
    explicit BrokerClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin::fleet
