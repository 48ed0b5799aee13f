/*
 * Turns the text of a broker URL into a BrokerUrl and back, and finds the password that goes with
 * it. parse_broker_url() sets the scheme's default port, lets split_host_port() replace it when
 * the text names one, and has valid_prefix() check what follows the first slash. The helpers write
 * a sentence into *error and return false, which parse_broker_url() passes on as nullopt.
 */
#include "broker_url.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

namespace tavrin::fleet {
namespace {

bool is_digits(std::string_view text) {
    // from_chars would take a leading minus sign; this test admits digits alone, and no empty
    // text.
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Splits "host:port", "[v6]:port", "host" and "[v6]"; false when it is none of them.
bool split_host_port(std::string_view authority, BrokerUrl& url, std::string* error) {
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            *error = "the IPv6 address has no closing ']'";
            return false;
        }
        // "[::1]:1884" has its ']' at index 4, so the 3 characters from index 1 give the host
        // "::1", and port becomes "1884".
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(':')) {
                *error = "after ']' only :PORT may follow";
                return false;
            }
            port = rest.substr(1);
            // An empty port means that none was given and the default stays. "[::1]:" has a colon
            // but no number, so it gets "-", which the digit check refuses.
            if (port.empty()) port = "-";
        }
    } else {
        const auto colon = authority.rfind(':');
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) port = "-";
        }
    }
    if (url.host.empty()) {
        *error = "it names no host";
        return false;
    }
    if (!port.empty()) {
        int value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (!is_digits(port) || ec != std::errc() || end != port.data() + port.size() ||
            value < 1 || value > 65535) {
            *error = "the port must be a number in 1..65535";
            return false;
        }
        url.port = value;
    }
    return true;
}

bool valid_prefix(std::string_view prefix, std::string* error) {
    if (prefix.empty()) {
        *error = "it names no topic prefix (mqtt://HOST/PREFIX)";
        return false;
    }
    if (prefix.find_first_of("+#") != std::string_view::npos) {
        *error = "the topic prefix may not hold '+' or '#'";
        return false;
    }
    if (prefix.starts_with('/') || prefix.ends_with('/') ||
        prefix.find("//") != std::string_view::npos) {
        *error = "the topic prefix may not hold an empty level";
        return false;
    }
    // Must stay ahead of the '$' test below, which matches these prefixes too and would hide this
    // message.
    if (prefix == "$share" || prefix.starts_with("$share/")) {
        *error =
            "a $share/GROUP/ prefix names a shared subscription, not the stations' topics: give "
            "the prefix the stations publish under";
        return false;
    }
    if (prefix.starts_with('$')) {
        *error =
            "the topic prefix may not begin with '$': the broker keeps those topics (such as "
            "$SYS) for itself, and drops what stations publish there";
        return false;
    }
    return true;
}

}  // namespace

std::string BrokerUrl::text() const {
    // The brackets keep the colons of an IPv6 host apart from the port's. The port is written even
    // when it is the default, so a URL with and without ":1883" gives the same text.
    const std::string shown_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(tls ? "mqtts://" : "mqtt://") + shown_host + ":" + std::to_string(port) +
           "/" + prefix;
}

std::optional<BrokerUrl> parse_broker_url(std::string_view text, std::string* error) {
    BrokerUrl url;
    std::string_view rest;
    if (text.starts_with("mqtt://")) {
        rest = text.substr(7);
    } else if (text.starts_with("mqtts://")) {
        rest = text.substr(8);
        url.tls = true;
        // Set before the host is split, so a port in the text still wins.
        url.port = 8883;
    } else {
        *error = "it must start with mqtt:// or mqtts://";
        return std::nullopt;
    }
    const auto slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (authority.find('@') != std::string_view::npos) {
        *error =
            "a user or password in the URL is seen by every user of the machine: give "
            "--mqtt-user, and the password in TAVRIN_MQTT_PASSWORD or --mqtt-password-file";
        return std::nullopt;
    }
    if (!split_host_port(authority, url, error)) return std::nullopt;
    url.prefix =
        slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash + 1));
    if (!valid_prefix(url.prefix, error)) return std::nullopt;
    return url;
}

std::optional<std::optional<std::string>> broker_password(const BrokerOptions& options,
                                                          std::string* error) {
    if (!options.password_file.empty()) {
        std::ifstream in(options.password_file);
        std::string line;
        // An empty file fails here, while an empty first line counts as an empty password.
        if (!in || !std::getline(in, line)) {
            *error = "cannot read the password from " + options.password_file;
            return std::nullopt;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return std::optional<std::string>(line);
    }
    if (const char* env = std::getenv("TAVRIN_MQTT_PASSWORD"); env != nullptr) {
        return std::optional<std::string>(env);
    }
    // The outer optional holds an empty inner one: success without a password. A plain nullopt
    // here would tell the caller of a failure.
    return std::optional<std::string>();
}

}  // namespace tavrin::fleet
