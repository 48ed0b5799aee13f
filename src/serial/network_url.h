// The device names of the network transport: tcp://HOST:PORT for a raw byte stream and
// rfc2217://HOST:PORT for Telnet with the COM Port Control option.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tavrin::serial::net {

enum class Scheme { kRaw, kRfc2217 };

inline constexpr std::size_t kHostSize = 256;
inline constexpr std::size_t kPortSize = 6;

struct Url {
    Scheme scheme = Scheme::kRaw;
    std::array<char, kHostSize> host{};  // NUL-terminated; an IPv6 address without brackets
    std::array<char, kPortSize> port{};  // NUL-terminated decimal 1..65535 without leading zeros
};

// Parses "tcp://HOST:PORT" and "rfc2217://HOST:PORT" (the scheme in any letter case; HOST a
// name, an IPv4 address or an IPv6 address in brackets). False for anything else.
bool parse_url(std::string_view name, Url* url);

}  // namespace tavrin::serial::net
