// Helpers of the network tests: sockets on the loopback address only, a server that the test
// scripts in a thread, and generous waits that never hang a test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "serial/network_socket.h"
#include "serial/serial.h"

namespace tavrin::test {

// Opens a serial-layer port with the driver's line settings at the given rate; the last error.
inline int open_serial_port(int port, int baud) {
    serial::open_config(port, "", baud, 0, 8, 1, 512, 512);
    return serial::last_error();
}

// What read_byte delivers on the port: up to n bytes, stopping at the first failure.
inline std::string read_serial_bytes(int port, std::size_t n) {
    std::string out;
    while (out.size() < n) {
        const int b = serial::read_byte(port);
        if (serial::last_error() != 0) break;
        out.push_back(static_cast<char>(b));
    }
    return out;
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A TCP port on 127.0.0.1 that nothing listens on at the moment of asking.
inline int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}

// A listening socket on 127.0.0.1 at a port the kernel chooses; *port stays 0 when any step
// failed, so that a test's open of it fails.
inline int listen_on_loopback(int backlog, int* port) {
    *port = 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
        *port = ntohs(a.sin_port);
    }
    return fd;
}

// Adds 127.0.0.1:tcp_port to the addresses a stub resolver answers with.
inline void add_loopback_address(serial::net::AddressList& list, int tcp_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(tcp_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    serial::net::Address& to = list.items[list.count++];
    to.family = AF_INET;
    to.length = sizeof a;
    std::memcpy(to.bytes.data(), &a, sizeof a);
}

// Everything that arrives on fd until want bytes came, the peer closed, or seconds passed.
inline std::string read_some(int fd, std::size_t want, double seconds = 5.0) {
    std::string out;
    const auto start = Clock::now();
    while (out.size() < want && seconds_since(start) < seconds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char chunk[4096];
        const ssize_t n =
            ::read(fd, chunk, sizeof chunk < want - out.size() ? sizeof chunk : want - out.size());
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A server on 127.0.0.1 that runs a script on each connection it accepts, one at a time, in a
// thread. The script gets the connection's descriptor; the server closes it afterwards.
class ScriptedServer {
  public:
    using Script = std::function<void(int fd)>;

    explicit ScriptedServer(Script script, int connections = 1) : script_(std::move(script)) {
        listener_ = listen_on_loopback(4, &port_);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                const int fd = accept_within(10.0);
                if (fd < 0) return;
                script_(fd);
                ::close(fd);
            }
        });
    }

    ~ScriptedServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    std::string url(std::string_view scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    // Waits until every connection's script has ended.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

  private:
    int accept_within(double seconds) {
        const auto start = Clock::now();
        while (!stop_ && seconds_since(start) < seconds) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        return -1;
    }

    Script script_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

}  // namespace tavrin::test
