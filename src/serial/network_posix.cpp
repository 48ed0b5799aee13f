// The socket operations of the network transport over BSD sockets.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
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

// One attempt on one address: 0 with *fd connected, or the code of the failure.
int connect_one(const addrinfo& address, Deadline deadline, int* fd_out) {
    const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                            address.ai_protocol);
    if (fd < 0) return TAVRIN_SERIAL_IO;
    int code = 0;
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) {
            code = connect_code(errno);
        } else {
            short revents = 0;
            code = poll_until(fd, POLLOUT, deadline, &revents);
            int error = 0;
            socklen_t length = sizeof error;
            if (code == 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
            if (code == 0 && error != 0) code = connect_code(error);
        }
    }
    if (code != 0) {
        ::close(fd);
        return code;
    }
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    *fd_out = fd;
    return 0;
}

}  // namespace

int connect_to(const char* host, const char* port, Deadline deadline, Socket* out) {
    *out = kNoSocket;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host, port, &hints, &list);
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) {
        // AI_ADDRCONFIG hides loopback addresses on a machine without other interfaces.
        hints.ai_flags = AI_NUMERICSERV;
        rc = ::getaddrinfo(host, port, &hints, &list);
    }
    if (rc != 0 || list == nullptr) return TAVRIN_SERIAL_RESOLVE;
    // The code of the last address tried decides, except that one refusal outweighs time-outs
    // of addresses that were never reachable.
    int code = TAVRIN_SERIAL_RESOLVE;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        int fd = -1;
        const int attempt = connect_one(*a, deadline, &fd);
        if (attempt == 0) {
            ::freeaddrinfo(list);
            *out = fd;
            return 0;
        }
        if (code != TAVRIN_SERIAL_REFUSED) code = attempt;
        if (remaining_ns(deadline) == 0) break;
    }
    ::freeaddrinfo(list);
    return code;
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
