/*
 * Splits a network device name into scheme, host and port, working on views of the text and
 * copying only at the end. parse_url strips the scheme and cuts the host off the port, then the
 * helpers check both parts. The caller's Url is written only when every check has passed, so a
 * refused name leaves it as it was.
 */
#include "serial/network_url.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "serial/scheme.h"

namespace tavrin::serial::net {
namespace {

constexpr std::string_view kRawPrefix = "tcp://";
constexpr std::string_view kRfc2217Prefix = "rfc2217://";

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool valid_host(std::string_view host, bool bracketed) {
    if (host.empty() || host.size() >= kHostSize) return false;
    // Brackets hold an IPv6 address, which always has colons; "[name]" is no host.
    if (bracketed && host.find(':') == std::string_view::npos) return false;
    return std::ranges::all_of(host, [bracketed](char c) {
        // Inside brackets: an IPv6 address, with an optional zone after '%'.
        return host_char(c) || (bracketed && (c == ':' || c == '%'));
    });
}

// "1".."65535" into the normalised decimal text; false for anything else.
bool parse_port(std::string_view text, std::array<char, kPortSize>* out) {
    // Five digits at most keep value below 100000, so the sum cannot overflow before the range
    // check. Leading zeros count towards the five: "00080" gives "80", while "000080" is refused.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    std::snprintf(out->data(), out->size(), "%u", value);
    return true;
}

bool take_scheme(std::string_view* name, std::string_view scheme) {
    if (!has_scheme(*name, scheme)) return false;
    name->remove_prefix(scheme.size());
    return true;
}

}  // namespace

bool parse_url(std::string_view name, Url* url) {
    Url parsed{};
    if (take_scheme(&name, kRawPrefix)) {
        parsed.scheme = Scheme::kRaw;
    } else if (take_scheme(&name, kRfc2217Prefix)) {
        parsed.scheme = Scheme::kRfc2217;
    } else {
        return false;
    }
    std::string_view host;
    bool bracketed = false;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        // In "[::1]:4000" the closing bracket is at index 4, so host becomes "::1" and name
        // ":4000".
        host = name.substr(1, close - 1);
        name.remove_prefix(close + 1);
        if (!name.starts_with(':')) return false;
        bracketed = true;
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "fe80::1:23"
        // leaves ":1:23" as the port, which is no number.
        const std::size_t colon = name.find(':');
        if (colon == std::string_view::npos) return false;
        host = name.substr(0, colon);
        name.remove_prefix(colon);
    }
    name.remove_prefix(1);  // the ':' before the port
    if (!valid_host(host, bracketed) || !parse_port(name, &parsed.port)) return false;
    // valid_host has kept the host shorter than kHostSize, so the terminator still fits.
    std::memcpy(parsed.host.data(), host.data(), host.size());
    parsed.host[host.size()] = '\0';
    *url = parsed;
    return true;
}

}  // namespace tavrin::serial::net
