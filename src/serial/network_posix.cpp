// The socket operations of the network transport over BSD sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "serial/network_socket.h"
#include "tavrin.h"

namespace tavrin::serial::net {
namespace {

timespec to_timespec(std::int64_t ns) {
    return timespec{static_cast<std::time_t>(ns / 1'000'000'000),
                    static_cast<long>(ns % 1'000'000'000)};
}

// What an errno of connect() means for the caller.
constexpr int connect_code(int error) {
    switch (error) {
        case ECONNREFUSED:
            return TAVRIN_SERIAL_REFUSED;
        case ETIMEDOUT:
            return TAVRIN_SERIAL_TIMEOUT;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

// What an errno of send() or recv() on a connected socket means.
constexpr int transfer_code(int error) {
    switch (error) {
        case ECONNRESET:
        case EPIPE:
        case ENOTCONN:
        case ETIMEDOUT:
        case ECONNABORTED:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case ENETDOWN:
            return TAVRIN_SERIAL_CONNECTION_LOST;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

int poll_until(int fd, short events, Deadline deadline, short* revents) {
    for (;;) {
        pollfd p{fd, events, 0};
        const timespec wait = to_timespec(remaining_ns(deadline));
        const int n = ::ppoll(&p, 1, &wait, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;  // again, with what is left of the time
            return TAVRIN_SERIAL_IO;
        }
        if (n == 0) return TAVRIN_SERIAL_TIMEOUT;
        *revents = p.revents;
        return 0;
    }
}

// The connection is given up when the peer stops answering: keep-alive probes while idle, and a
// limit on how long sent data may stay unacknowledged.
void keep_alive(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    const int idle = kKeepAliveIdleSeconds;
    const int interval = kKeepAliveIntervalSeconds;
    const int probes = kKeepAliveProbes;
    const unsigned user_timeout = kUserTimeoutMs;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

int copy_addresses(const addrinfo* found, AddressList* list) {
    list->count = 0;
    for (const addrinfo* a = found; a != nullptr && list->count < kMaxAddresses; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(Address::bytes)) continue;
        Address& to = list->items[list->count++];
        to.family = a->ai_family;
        to.length = static_cast<std::uint32_t>(a->ai_addrlen);
        std::memcpy(to.bytes.data(), a->ai_addr, a->ai_addrlen);
    }
    return list->count > 0 ? 0 : TAVRIN_SERIAL_RESOLVE;
}

int look_up(const char* host, const char* port, int flags, AddressList* list) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) {
        return TAVRIN_SERIAL_RESOLVE;
    }
    const int rc = copy_addresses(found, list);
    ::freeaddrinfo(found);
    return rc;
}

}  // namespace

// Without AI_ADDRCONFIG, which would hide loopback addresses on a machine without other
// interfaces; an address of a family the machine lacks fails at once and hands over to the next.
int system_resolve(const char* host, const char* port, AddressList* list) {
    return look_up(host, port, 0, list);
}

int numeric_address(const char* host, const char* port, AddressList* list) {
    return look_up(host, port, AI_NUMERICHOST, list);
}

int start_connect(const Address& address, Socket* out) {
    *out = kNoSocket;
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return TAVRIN_SERIAL_IO;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(address.bytes.data()), address.length) !=
            0 &&
        errno != EINPROGRESS && errno != EINTR) {
        const int code = connect_code(errno);
        ::close(fd);
        return code;
    }
    *out = fd;
    return 0;
}

int wait_connecting(const Socket* sockets, std::size_t count, Deadline deadline,
                    std::size_t* which) {
    std::array<pollfd, kMaxAddresses> polled{};
    const std::size_t n = count < kMaxAddresses ? count : kMaxAddresses;
    for (std::size_t i = 0; i < n; ++i)
        polled[i] = pollfd{static_cast<int>(sockets[i]), POLLOUT, 0};
    for (;;) {
        const timespec wait = to_timespec(remaining_ns(deadline));
        const int ready = ::ppoll(polled.data(), n, &wait, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return TAVRIN_SERIAL_IO;
        }
        if (ready == 0) return TAVRIN_SERIAL_TIMEOUT;
        for (std::size_t i = 0; i < n; ++i) {
            if (polled[i].revents != 0) {
                *which = i;
                return 0;
            }
        }
    }
}

int finish_connect(Socket socket) {
    const int fd = static_cast<int>(socket);
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) return connect_code(error);
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    keep_alive(fd);
    return 0;
}

int send_some(Socket socket, const std::uint8_t* data, std::size_t count, std::size_t* sent) {
    *sent = 0;
    for (;;) {
        const ssize_t n = ::send(static_cast<int>(socket), data, count, MSG_NOSIGNAL);
        if (n >= 0) {
            *sent = static_cast<std::size_t>(n);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return transfer_code(errno);
    }
}

int receive_some(Socket socket, std::uint8_t* buffer, std::size_t capacity, std::size_t* received) {
    *received = 0;
    if (capacity == 0) return 0;
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(socket), buffer, capacity, 0);
        if (n > 0) {
            *received = static_cast<std::size_t>(n);
            // Acknowledge at once, every time (Linux clears it again): a server that sends small
            // packets under Nagle's rule waits for our acknowledgement before it sends more.
            const int on = 1;
            (void)::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            return 0;
        }
        if (n == 0) return TAVRIN_SERIAL_CONNECTION_LOST;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return transfer_code(errno);
    }
}

int wait_ready(Socket socket, bool for_write, Deadline deadline) {
    short revents = 0;
    const short events = for_write ? POLLOUT : POLLIN;
    if (const int code = poll_until(static_cast<int>(socket), events, deadline, &revents)) {
        return code;
    }
    // A hang-up or an error is ready too: the next send or receive tells which.
    return 0;
}

void close_socket(Socket socket) {
    if (socket != kNoSocket) ::close(static_cast<int>(socket));
}

}  // namespace tavrin::serial::net
