// Where the broker is and how to reach it: its URL, the CA, the user and the password. Nothing
// here needs the MQTT library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::fleet {

// mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX; HOST may be [IPv6].
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 1883;
    std::string prefix;  // "plant/line3": no empty level, no '+' or '#', not beginning with '$'

    // "mqtt://host:1883/plant/line3"
    std::string text() const;
};

// nullopt and a sentence in *error when the text is not such a URL. A user or password in it is
// refused: a password on the command line is visible to every user of the machine.
std::optional<BrokerUrl> parse_broker_url(std::string_view text, std::string* error);

// How to reach the broker: the URL, the CA for mqtts, the user and the password (read from
// TAVRIN_MQTT_PASSWORD or a file, never given on the command line).
struct BrokerOptions {
    BrokerUrl url;
    std::string ca_file;
    std::string user;
    std::string password_file;
    double connect_timeout = 10.0;  // seconds for the first connection
};

// The password for the broker options: the first line of --mqtt-password-file, else
// TAVRIN_MQTT_PASSWORD, else none. nullopt and a sentence in *error when the file cannot be read.
std::optional<std::optional<std::string>> broker_password(const BrokerOptions& options,
                                                          std::string* error);

}  // namespace tavrin::fleet
