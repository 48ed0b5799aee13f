// The few socket operations the network transport needs, one implementation per platform (BSD
// sockets, Winsock). Every function returns 0 or a negative TAVRIN_SERIAL_* code; none blocks
// past its deadline and none raises a signal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "serial/backend.h"

namespace tavrin::serial::net {

// A connected stream socket (a file descriptor or a SOCKET), or kNoSocket.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// Resolves host (a name, an IPv4 address or an IPv6 address without brackets) and connects to
// the first of its addresses that accepts before the deadline. The socket is non-blocking and
// sends without delay (TCP_NODELAY). RESOLVE when the name has no address, REFUSED when every
// address refused, TIMEOUT when the deadline passed first.
int connect_to(const char* host, const char* port, Deadline deadline, Socket* out);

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
