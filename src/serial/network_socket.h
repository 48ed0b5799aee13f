// The few socket operations the network transport needs, one implementation per platform (BSD
// sockets, Winsock), and the portable connect over them (network_connect.cpp). Every function
// returns 0 or a negative TAVRIN_SERIAL_* code; none blocks past its deadline and none raises a
// signal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "serial/backend.h"

namespace tavrin::serial::net {

// A connected stream socket (a file descriptor or a SOCKET), or kNoSocket.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// One address of a host: a socket address of its family, as the resolver gives it.
struct Address {
    int family = 0;
    std::uint32_t length = 0;
    alignas(8) std::array<std::uint8_t, 128> bytes{};
};

inline constexpr std::size_t kMaxAddresses = 16;
struct AddressList {
    std::array<Address, kMaxAddresses> items{};
    std::size_t count = 0;
};

// A connection attempt that has not finished starts the next address after this delay; the
// first attempt that connects is taken (RFC 8305, "Happy Eyeballs").
inline constexpr std::int64_t kAttemptDelayNs = 250'000'000;

// A peer that stops answering (a dropped flow, a hung server) is given up after about this long,
// by keep-alive probes when idle and by the time unacknowledged data may wait (where the
// platform has that).
inline constexpr int kKeepAliveIdleSeconds = 5;
inline constexpr int kKeepAliveIntervalSeconds = 1;
inline constexpr int kKeepAliveProbes = 3;
inline constexpr int kUserTimeoutMs =
    1000 * (kKeepAliveIdleSeconds + kKeepAliveIntervalSeconds * kKeepAliveProbes);

// Looks a host name up, taking as long as the system takes: 0 with at least one address in
// *list, or RESOLVE. connect_to calls it on a thread of its own, once per connect.
using Resolver = int (*)(const char* host, const char* port, AddressList* list);

// The system's resolver: one getaddrinfo for stream sockets, every family.
int system_resolve(const char* host, const char* port, AddressList* list);
// A numeric IPv4 or IPv6 host needs no look-up: 0 with its address, or RESOLVE for a name.
int numeric_address(const char* host, const char* port, AddressList* list);
// The resolver of names from now on; nullptr restores system_resolve. For tests.
void set_resolver(Resolver resolver);

// Resolves host (a name, an IPv4 address or an IPv6 address without brackets) within the
// deadline and connects to the first of its addresses that accepts, starting the next address
// when one has not connected after kAttemptDelayNs. The socket is non-blocking, sends without
// delay (TCP_NODELAY) and keeps the connection alive. RESOLVE when the name has no address or
// the look-up did not end in time, REFUSED when every address refused, TIMEOUT when the deadline
// passed first.
int connect_to(const char* host, const char* port, Deadline deadline, Socket* out);

// Starts a non-blocking connection to address: 0 with *out connecting (or connected), or the
// code of a failure at once.
int start_connect(const Address& address, Socket* out);
// Waits until one of count connecting sockets has finished (connected or failed) or the
// deadline passes: 0 with *which, or TIMEOUT.
int wait_connecting(const Socket* sockets, std::size_t count, Deadline deadline,
                    std::size_t* which);
// The outcome of a finished connection attempt: 0 when connected, with the socket set up for
// the transport (no delay, keep-alive), or the code of the failure.
int finish_connect(Socket socket);

// Sends what the socket takes now, without waiting; *sent may be 0. CONNECTION_LOST when the
// peer has gone.
int send_some(Socket socket, const std::uint8_t* data, std::size_t count, std::size_t* sent);

// Takes what has arrived, without waiting; *received is 0 when nothing has. CONNECTION_LOST at
// the end of the stream or when the peer reset it.
int receive_some(Socket socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* received);

// Waits until the socket can be read (or written, for_write) or the deadline passes: 0 or
// TIMEOUT. A deadline in the past only looks.
int wait_ready(Socket socket, bool for_write, Deadline deadline);

void close_socket(Socket socket);

}  // namespace tavrin::serial::net
