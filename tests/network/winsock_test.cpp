// The network transport over the Winsock shim (run under Wine): a raw server on 127.0.0.1 in
// a thread of the test, bytes both ways, a silent server's time-out, a lost connection, a
// refused one, and an RFC 2217 negotiation that the server refuses.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include <atomic>
#include <cstring>

#include "gtest/gtest.h"
#include "serial/network_socket.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace {

namespace serial = tavrin::serial;
namespace net = tavrin::serial::net;
using Clock = std::chrono::steady_clock;
constexpr int kPort = 1;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Accepts one connection on 127.0.0.1 and runs a script on it in a thread.
class Server {
  public:
    explicit Server(std::function<void(SOCKET)> script) {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof a;
        (void)::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, script = std::move(script)] {
            const SOCKET s = ::accept(listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            script(s);
            ::closesocket(s);
        });
    }
    ~Server() {
        ::closesocket(listener_);  // ends an accept that never came
        thread_.join();
    }
    std::string url(const char* scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }
    int port() const { return port_; }

  private:
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

std::string receive(SOCKET s, std::size_t n) {
    std::string out;
    char chunk[512];
    while (out.size() < n) {
        const int got = ::recv(s, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
    }
    return out;
}

int open_url(const std::string& url) {
    tavrin_serial_set_device(kPort, url.c_str());
    serial::open_config(kPort, "", 9600, 0, 8, 1, 512, 512);
    return serial::last_error();
}

class Winsock : public ::testing::Test {
  protected:
    void TearDown() override {
        serial::close(kPort);
        tavrin_serial_set_device(kPort, nullptr);
    }
};

TEST_F(Winsock, RawBytesBothWaysThenTheServerGoes) {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    std::string at_server;
    Server server([&](SOCKET s) {
        at_server = receive(s, 256);
        ::send(s, all.data(), 256, 0);
        Sleep(300);  // then closes while the client waits
    });
    ASSERT_EQ(open_url(server.url("tcp")), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 30.0), 0);
    EXPECT_EQ(serial::write(kPort, all.data(), 256), 256);
    std::string back;
    while (back.size() < 256) {
        const int b = serial::read_byte(kPort);
        if (serial::last_error() != 0) break;
        back.push_back(static_cast<char>(b));
    }
    EXPECT_EQ(back, all);
    const auto start = Clock::now();
    EXPECT_LT(serial::read_byte(kPort), 0);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_CONNECTION_LOST);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(at_server, all);
}

TEST_F(Winsock, SilentServerTimesOut) {
    Server server([](SOCKET s) { receive(s, 1); });
    ASSERT_EQ(open_url(server.url("tcp")), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.2), 0);
    const auto start = Clock::now();
    EXPECT_LT(serial::read_byte(kPort), 0);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_GE(seconds_since(start), 0.19);
    EXPECT_LT(seconds_since(start), 5.0);
    serial::close(kPort);
}

TEST_F(Winsock, RefusedAndUnnegotiatedOpensFail) {
    int unused = 0;
    {
        Server server([](SOCKET) {});
        unused = server.port();
        // A connection lets the server's script end, so that it can go.
        ASSERT_EQ(open_url(server.url("tcp")), 0);
        serial::close(kPort);
    }
    EXPECT_EQ(open_url("tcp://127.0.0.1:" + std::to_string(unused)), TAVRIN_SERIAL_REFUSED);

    // A server that refuses the Telnet options, the COM Port option among them: at once, not at
    // the end of the open's time-out.
    Server telnet([](SOCKET s) {
        const std::string opening = receive(s, 3);
        const char refuse[] = {'\xff', '\xfe', 0, '\xff', '\xfc', 0, '\xff', '\xfe', 44};
        ::send(s, refuse, sizeof refuse, 0);
        receive(s, 1 << 16);
    });
    const auto start = Clock::now();
    EXPECT_EQ(open_url(telnet.url("rfc2217")), TAVRIN_SERIAL_NEGOTIATION);
    EXPECT_LT(seconds_since(start), 4.0);
}

// The look-up on its thread and the staggered attempts, over Winsock: a resolver that never
// answers ends at the open's budget (2 s for a time-out of 0.5 s); of two addresses, the one
// that refuses hands over to the one that listens.
std::atomic<bool> resolver_released = false;
net::AddressList resolver_answer{};

int never_answers(const char* /*host*/, const char* /*port*/, net::AddressList* /*list*/) {
    while (!resolver_released)
        Sleep(5);
    return TAVRIN_SERIAL_RESOLVE;
}

int answers_given(const char* /*host*/, const char* /*port*/, net::AddressList* list) {
    *list = resolver_answer;
    return 0;
}

void add_address(int tcp_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(tcp_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    net::Address& to = resolver_answer.items[resolver_answer.count++];
    to.family = AF_INET;
    to.length = sizeof a;
    std::memcpy(to.bytes.data(), &a, sizeof a);
}

TEST_F(Winsock, NamesResolveWithinTheOpensBudgetAndTheNextAddressIsTried) {
    net::set_resolver(never_answers);
    tavrin_serial_set_device(kPort, "tcp://meter.example:2000");
    int id = 0;
    auto start = Clock::now();
    EXPECT_EQ(tavrin_init(kPort, 9600, 0.5, 1, 0, 0, 0, &id), TAVRIN_SERIAL_RESOLVE);
    EXPECT_GE(seconds_since(start), 1.9);
    EXPECT_LT(seconds_since(start), 4.0);

    int unused = 0;
    {
        Server gone([](SOCKET) {});
        unused = gone.port();
        ASSERT_EQ(open_url(gone.url("tcp")), 0);
        serial::close(kPort);
    }
    Server server([](SOCKET s) { receive(s, 1); });
    add_address(unused);
    add_address(server.port());
    net::set_resolver(answers_given);
    start = Clock::now();
    EXPECT_EQ(open_url("tcp://dual-stack.example:2000"), 0);
    EXPECT_LT(seconds_since(start), 2.0);
    EXPECT_EQ(serial::write(kPort, "a", 1), 1);
    net::set_resolver(nullptr);
    resolver_released = true;
}

}  // namespace
