// What only the network transport does, through the serial operations, against servers that the
// tests script on the loopback address: the RFC 2217 negotiation and its failures, purging, lost
// connections and reconnecting, and the codes of names that do not connect. What every backend
// does alike (bytes both ways, time-outs, discarding) is in tests/serial/contract_test.cpp.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "com_port_peer.h"
#include "gtest/gtest.h"
#include "loopback.h"
#include "serial/network_socket.h"
#include "serial/serial.h"
#include "serial/telnet.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace {

namespace serial = tavrin::serial;
namespace net = tavrin::serial::net;
namespace tn = tavrin::serial::net::telnet;
using tavrin::test::Clock;
using tavrin::test::ComPortPeer;
using tavrin::test::escaped;
using tavrin::test::policy;
using tavrin::test::ScriptedServer;
using tavrin::test::seconds_since;

constexpr int kPort = 1;
constexpr std::uint8_t IAC = tn::kIac;

// The server's confirmation of a purge of its receive buffer.
std::string purge_answer() {
    return {static_cast<char>(IAC),
            static_cast<char>(tn::kSb),
            static_cast<char>(tn::kComPort),
            static_cast<char>(static_cast<int>(tn::ComPort::kPurgeData) + tn::kServerOffset),
            1,
            static_cast<char>(IAC),
            static_cast<char>(tn::kSe)};
}

int open_port(int baud = 9600) {
    return tavrin::test::open_serial_port(kPort, baud);
}

int open_url(const std::string& url, int baud = 9600) {
    if (tavrin_serial_set_device(kPort, url.c_str()) != 0) return TAVRIN_SERIAL_BAD_NAME;
    return open_port(baud);
}

std::string read_bytes(std::size_t n) {
    return tavrin::test::read_serial_bytes(kPort, n);
}

class Network : public ::testing::Test {
  protected:
    void TearDown() override {
        serial::close(kPort);
        tavrin_serial_set_device(kPort, nullptr);
    }
};

TEST_F(Network, Rfc2217OpenSetsTheLine) {
    std::mutex lock;
    std::uint32_t baud = 0;
    std::uint32_t data_size = 0;
    std::uint32_t parity = 0;
    std::uint32_t stop = 0;
    std::uint32_t control = 0;
    ScriptedServer server([&](int fd) {
        ComPortPeer peer(fd, {});
        peer.run_until([&] { return peer.negotiated(); });
        {
            std::lock_guard<std::mutex> hold(lock);
            baud = peer.last_value(tn::ComPort::kSetBaudRate);
            data_size = peer.last_value(tn::ComPort::kSetDataSize);
            parity = peer.last_value(tn::ComPort::kSetParity);
            stop = peer.last_value(tn::ComPort::kSetStopSize);
            control = peer.last_value(tn::ComPort::kSetControl);
        }
        peer.run_until([] { return false; }, 2.0);  // until the client closes
    });
    ASSERT_EQ(open_url(server.url("rfc2217"), 4800), 0);
    // The open may return before the server's thread has stored what it saw: read it after the
    // thread has ended.
    serial::close(kPort);
    server.join();
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(baud, 4800u);
    EXPECT_EQ(data_size, 8u);
    EXPECT_EQ(parity, tn::kParityNone);
    EXPECT_EQ(stop, 1u);
    EXPECT_EQ(control, tn::kControlNone);
}

// Bytes the server sent before it confirmed the purge were on the line before the discard: they
// must not reach the next read, also when they arrive only after the discard began.
TEST_F(Network, Rfc2217DiscardDropsEverythingUpToThePurgeConfirmation) {
    std::atomic<int> purges = 0;
    ScriptedServer server([&](int fd) {
        ComPortPeer peer(fd, policy([](auto& p) { p.answer_purge = false; }));
        peer.run_until([&] { return peer.negotiated(); });
        peer.run_until([&] { return peer.commands_seen(tn::ComPort::kPurgeData) > 0; });
        peer.send("stale");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        peer.send(std::string("late") + escaped("\xff"));
        const char ack[] = {static_cast<char>(IAC),
                            static_cast<char>(tn::kSb),
                            static_cast<char>(tn::kComPort),
                            static_cast<char>(112),
                            1,
                            static_cast<char>(IAC),
                            static_cast<char>(tn::kSe)};
        peer.send({ack, sizeof ack});
        peer.send("k");
        purges = peer.commands_seen(tn::ComPort::kPurgeData);
        peer.run_until([] { return false; }, 2.0);
    });
    ASSERT_EQ(open_url(server.url("rfc2217")), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    EXPECT_EQ(serial::flush_input(kPort), 0);
    EXPECT_EQ(serial::read_byte(kPort), 'k');
    serial::close(kPort);
    server.join();
    EXPECT_EQ(purges, 1);
}

TEST_F(Network, Rfc2217ReopenChangesTheRateOnTheSameConnection) {
    std::atomic<std::uint32_t> last_baud = 0;
    std::atomic<int> connections = 0;
    ScriptedServer server(
        [&](int fd) {
            ++connections;
            ComPortPeer peer(fd, {});
            peer.run_until([&] {
                last_baud = peer.last_value(tn::ComPort::kSetBaudRate);
                return peer.commands_seen(tn::ComPort::kSetBaudRate) >= 2;
            });
            last_baud = peer.last_value(tn::ComPort::kSetBaudRate);
            peer.run_until([] { return false; }, 2.0);
        },
        2);
    // The server answers a command before its thread notes the value: wait for the note.
    const auto wait_for_baud = [&](std::uint32_t baud) {
        const auto start = Clock::now();
        while (last_baud != baud && seconds_since(start) < 5.0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return last_baud.load();
    };
    ASSERT_EQ(open_url(server.url("rfc2217"), 9600), 0);
    EXPECT_EQ(wait_for_baud(9600), 9600u);
    ASSERT_EQ(open_port(19200), 0);
    EXPECT_EQ(wait_for_baud(19200), 19200u);
    EXPECT_EQ(connections, 1);
    serial::close(kPort);
}

// Servers that do not agree: the open fails with NEGOTIATION, within the open's time-out, and
// leaves the port closed.
TEST_F(Network, Rfc2217NegotiationFailures) {
    const struct {
        const char* what;
        ComPortPeer::Policy policy;
    } cases[] = {
        {"com port option refused", policy([](auto& p) { p.com_port = false; })},
        {"rate not taken", policy([](auto& p) { p.baud_answer = 9601; })},
        {"never answers", policy([](auto& p) { p.answer = false; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](int fd) {
            ComPortPeer peer(fd, c.policy);
            peer.run_until([] { return false; }, 8.0);  // until the client gives up
        });
        serial::preset_timeout(kPort, 0.5);  // the open waits 2 s at most
        const auto start = Clock::now();
        EXPECT_EQ(open_url(server.url("rfc2217")), TAVRIN_SERIAL_NEGOTIATION);
        EXPECT_LT(seconds_since(start), 5.0);
        EXPECT_EQ(serial::flush_input(kPort), TAVRIN_SERIAL_NOT_OPEN);
    }
}

// The purge is waited for within the port's time-out (0: not at all). A server that has not
// confirmed a purge even late is asked again without a wait; once its late confirmation has come,
// the next purge is waited for again and drops what the server sent before confirming it.
TEST_F(Network, Rfc2217PurgeWaitsWithinTheTimeOutAndGoesOnAfterALateConfirmation) {
    std::atomic<bool> stale_sent = false;
    std::atomic<int> purges = 0;
    ScriptedServer server([&](int fd) {
        ComPortPeer peer(fd, policy([](auto& p) { p.answer_purge = false; }));
        peer.run_until([&] { return peer.negotiated(); });
        // Purges 1 and 2 are confirmed late, after the second has been sent.
        peer.run_until([&] { return peer.commands_seen(tn::ComPort::kPurgeData) >= 2; });
        peer.send(purge_answer() + purge_answer());
        // Purge 3: the late confirmation made the client wait again. What the server had
        // before it confirms is dropped; the byte after it is the answer.
        peer.run_until([&] { return peer.commands_seen(tn::ComPort::kPurgeData) >= 3; });
        peer.send("stale");
        stale_sent = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.send(purge_answer() + "k");
        peer.run_until([&] { return peer.commands_seen(tn::ComPort::kPurgeData) >= 4; }, 5.0);
        purges = peer.commands_seen(tn::ComPort::kPurgeData);
        peer.send(purge_answer());
        peer.run_until([] { return false; }, 1.0);
    });
    serial::preset_timeout(kPort, 0.3);
    ASSERT_EQ(open_url(server.url("rfc2217")), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.3), 0);
    auto start = Clock::now();
    EXPECT_EQ(serial::flush_input(kPort), 0);
    EXPECT_GE(seconds_since(start), 0.29) << "waits for the purge within the time-out";
    EXPECT_LT(seconds_since(start), 0.9);
    start = Clock::now();
    EXPECT_EQ(serial::flush_input(kPort), 0);
    EXPECT_LT(seconds_since(start), 0.2) << "purge 1 is still unconfirmed: no wait";
    // The late confirmations arrive while the host reads.
    EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_TIMEOUT);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    EXPECT_EQ(serial::flush_input(kPort), 0);
    EXPECT_TRUE(stale_sent);
    EXPECT_EQ(serial::read_byte(kPort), 'k');
    ASSERT_EQ(serial::set_timeout(kPort, 0.0), 0);
    start = Clock::now();
    EXPECT_EQ(serial::flush_input(kPort), 0);
    EXPECT_LT(seconds_since(start), 0.2) << "time-out 0 never waits";
    server.join();
    EXPECT_EQ(purges, 4) << "every discard purges";
    serial::close(kPort);
}

// The server goes away while the host waits for an answer: a code at once, not at the end of
// the time-out; every operation fails alike; the next open connects again.
TEST_F(Network, LostConnectionGivesItsCodeAndTheNextOpenConnectsAgain) {
    for (const char* scheme : {"tcp", "rfc2217"}) {
        SCOPED_TRACE(scheme);
        std::atomic<int> connections = 0;
        ScriptedServer server(
            [&](int fd) {
                ComPortPeer peer(fd, {});
                if (std::string_view(scheme) == "rfc2217") {
                    peer.run_until([&] { return peer.negotiated(); });
                }
                if (++connections == 1) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    return;  // closes mid-wait
                }
                peer.send("again");
                peer.run_until([] { return false; }, 2.0);
            },
            2);
        ASSERT_EQ(open_url(server.url(scheme)), 0);
        ASSERT_EQ(serial::set_timeout(kPort, 30.0), 0);
        const auto start = Clock::now();
        EXPECT_LT(serial::read_byte(kPort), 0);
        EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_CONNECTION_LOST);
        EXPECT_LT(seconds_since(start), 10.0);
        serial::write(kPort, "x", 1);
        EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_CONNECTION_LOST);
        EXPECT_EQ(serial::flush_input(kPort), TAVRIN_SERIAL_CONNECTION_LOST);

        ASSERT_EQ(open_port(), 0);
        ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
        EXPECT_EQ(read_bytes(5), "again");
        serial::close(kPort);
        server.join();
        EXPECT_EQ(connections, 2);
    }
}

// The server closed the connection while nobody read from it: a re-open notices and connects
// again instead of keeping the dead connection.
TEST_F(Network, ReopenAfterTheServerClosedWhileIdleConnectsAgain) {
    std::atomic<int> connections = 0;
    ScriptedServer server(
        [&](int fd) {
            if (++connections == 2) {
                tavrin::test::write_all(fd, "2");
                tavrin::test::read_some(fd, 1);
            }
        },
        2);
    ASSERT_EQ(open_url(server.url("tcp")), 0);
    const auto start = Clock::now();
    while (connections < 1 && seconds_since(start) < 5.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the close is on its way
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    EXPECT_EQ(serial::read_byte(kPort), '2');
    serial::close(kPort);
    server.join();
    EXPECT_EQ(connections, 2);
}

// "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
TEST_F(Network, HostNameWithSeveralAddressesConnectsToTheOneThatListens) {
    std::string at_server;
    ScriptedServer server([&](int fd) { at_server = tavrin::test::read_some(fd, 1); });
    ASSERT_EQ(open_url("tcp://localhost:" + std::to_string(server.port())), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    EXPECT_EQ(serial::write(kPort, "a", 1), 1);
    serial::close(kPort);
    server.join();
    EXPECT_EQ(at_server, "a");
}

TEST_F(Network, NamesThatDoNotConnectGiveTheirCodes) {
    const std::string nobody = std::to_string(tavrin::test::free_port());
    // A label longer than 63 characters fails in the resolver itself, without asking a server.
    const std::string unknown_host = std::string(70, 'a') + ".invalid";
    const struct {
        std::string name;
        int code;
    } cases[] = {
        {"tcp://127.0.0.1:" + nobody, TAVRIN_SERIAL_REFUSED},
        {"rfc2217://127.0.0.1:" + nobody, TAVRIN_SERIAL_REFUSED},
        {"tcp://" + unknown_host + ":2000", TAVRIN_SERIAL_RESOLVE},
        {"tcp://127.0.0.1", TAVRIN_SERIAL_BAD_NAME},
        {"tcp://127.0.0.1:0", TAVRIN_SERIAL_BAD_NAME},
        {"rfc2217://127.0.0.1:99999", TAVRIN_SERIAL_BAD_NAME},
        {"tcp://127.0.0.1:2000/x", TAVRIN_SERIAL_BAD_NAME},
        {"tcp://bad host:2000", TAVRIN_SERIAL_BAD_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_url(c.name), c.code);
        EXPECT_EQ(serial::last_error(), c.code);
        EXPECT_EQ(serial::flush_input(kPort), TAVRIN_SERIAL_NOT_OPEN);
    }
}

// The driver's own open path hands the network codes back unchanged.
TEST_F(Network, DriverInitPassesTheNetworkCodeOn) {
    const std::string url = "tcp://127.0.0.1:" + std::to_string(tavrin::test::free_port());
    ASSERT_EQ(tavrin_serial_set_device(kPort, url.c_str()), 0);
    int id = 0;
    EXPECT_EQ(tavrin_init(kPort, 9600, 1.0, 1, 0, 0, 0, &id), TAVRIN_SERIAL_REFUSED);
}

// A server that accepts and then never answers: an open that negotiates waits for it.
void silent_server(int fd) {
    tavrin::test::read_some(fd, 1 << 20, 6.0);
}

// The open (connect, negotiation) is bounded by the larger of the caller's time-out and 2 s.
TEST_F(Network, OpenIsBoundedByTheCallersTimeOut) {
    const struct {
        double timeout;
        double at_least;
        double below;
    } cases[] = {{0.0, 1.9, 3.0}, {1.0, 1.9, 3.0}, {3.0, 2.9, 4.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeout);
        ScriptedServer server(silent_server);
        ASSERT_EQ(tavrin_serial_set_device(kPort, server.url("rfc2217").c_str()), 0);
        int id = 0;
        const auto start = Clock::now();
        EXPECT_EQ(tavrin_init(kPort, 9600, c.timeout, 1, 0, 0, 0, &id), TAVRIN_SERIAL_NEGOTIATION);
        EXPECT_GE(seconds_since(start), c.at_least);
        EXPECT_LT(seconds_since(start), c.below);
    }
}

// A stub resolver for names: it answers with the addresses a test gives it, or never (until the
// test ends), and counts its calls.
struct StubResolver {
    static inline std::atomic<int> calls = 0;
    static inline std::atomic<bool> released = false;
    static inline net::AddressList answer{};

    static int never(const char* /*host*/, const char* /*port*/, net::AddressList* /*list*/) {
        ++calls;
        while (!released)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return TAVRIN_SERIAL_RESOLVE;
    }
    static int given(const char* /*host*/, const char* /*port*/, net::AddressList* list) {
        ++calls;
        *list = answer;
        return 0;
    }
};

class Resolving : public Network {
  protected:
    void SetUp() override {
        StubResolver::calls = 0;
        StubResolver::released = false;
        StubResolver::answer = {};
    }
    void TearDown() override {
        StubResolver::released = true;
        net::set_resolver(nullptr);
        Network::TearDown();
    }
    static void add_address(int tcp_port) {
        tavrin::test::add_loopback_address(StubResolver::answer, tcp_port);
    }
};

// A resolver that never answers costs the open's budget, once, and not the resolver's own.
TEST_F(Resolving, ANameThatNeverResolvesEndsWithinTheOpensBudget) {
    net::set_resolver(StubResolver::never);
    for (const char* name : {"tcp://meter.example:2000", "rfc2217://meter.example:2000"}) {
        SCOPED_TRACE(name);
        StubResolver::calls = 0;
        ASSERT_EQ(tavrin_serial_set_device(kPort, name), 0);
        int id = 0;
        const auto start = Clock::now();
        EXPECT_EQ(tavrin_init(kPort, 9600, 1.0, 1, 0, 0, 0, &id), TAVRIN_SERIAL_RESOLVE);
        EXPECT_GE(seconds_since(start), 1.9);
        EXPECT_LT(seconds_since(start), 3.0);
        EXPECT_EQ(StubResolver::calls, 1);
    }
    // Numeric addresses need no resolver.
    ScriptedServer server([](int) {});
    EXPECT_EQ(open_url(server.url("tcp")), 0);
    EXPECT_EQ(StubResolver::calls, 1);
}

// A listener whose accept queue is full: the kernel drops every further SYN, as a host whose
// address does not answer does.
class Blackhole {
  public:
    Blackhole() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            return;  // port_ stays 0: the test's open then fails
        }
        port_ = ntohs(a.sin_port);
        // Fill the queue until a connection stays pending.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            fillers_.push_back(fd);
            (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // in progress
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 200) == 0) break;
        }
    }
    ~Blackhole() {
        for (const int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    int port() const { return port_; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// The first address drops SYNs: the second is tried after 250 ms and wins, long before the
// budget; with only the dropping address the open ends at the budget with TIMEOUT.
TEST_F(Resolving, AnAddressThatDropsSynsHandsOverToTheNextAfter250Ms) {
    Blackhole blackhole;
    std::string at_server;
    ScriptedServer server([&](int fd) { at_server = tavrin::test::read_some(fd, 1); });
    add_address(blackhole.port());
    add_address(server.port());
    net::set_resolver(StubResolver::given);
    ASSERT_EQ(tavrin_serial_set_device(kPort, "tcp://dual-stack.example:2000"), 0);
    serial::preset_timeout(kPort, 5.0);
    auto start = Clock::now();
    ASSERT_EQ(open_port(), 0);
    EXPECT_GE(seconds_since(start), 0.24);
    EXPECT_LT(seconds_since(start), 1.5);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    EXPECT_EQ(serial::write(kPort, "a", 1), 1);
    server.join();
    EXPECT_EQ(at_server, "a");
    serial::close(kPort);

    StubResolver::answer = {};
    add_address(blackhole.port());
    serial::preset_timeout(kPort, 0.5);
    start = Clock::now();
    EXPECT_EQ(open_port(), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_GE(seconds_since(start), 1.9);
    EXPECT_LT(seconds_since(start), 3.0);
}

TEST_F(Network, ConnectionsKeepAliveAndGiveUpOnAPeerThatStopsAnswering) {
    ScriptedServer server([](int fd) { tavrin::test::read_some(fd, 1, 2.0); });
    const std::string port = std::to_string(server.port());
    net::Socket s = net::kNoSocket;
    ASSERT_EQ(
        net::connect_to("127.0.0.1", port.c_str(), {serial::monotonic_ns() + 2'000'000'000}, &s),
        0);
    const int fd = static_cast<int>(s);
    const struct {
        int level;
        int name;
        int value;
    } options[] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_NODELAY, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, net::kKeepAliveIdleSeconds},
        {IPPROTO_TCP, TCP_KEEPINTVL, net::kKeepAliveIntervalSeconds},
        {IPPROTO_TCP, TCP_KEEPCNT, net::kKeepAliveProbes},
        {IPPROTO_TCP, TCP_USER_TIMEOUT, net::kUserTimeoutMs},
    };
    for (const auto& o : options) {
        int value = -1;
        socklen_t length = sizeof value;
        ASSERT_EQ(::getsockopt(fd, o.level, o.name, &value, &length), 0) << o.name;
        EXPECT_EQ(value, o.value) << o.name;
    }
    net::close_socket(s);
}

// tavrin_init of an instrument whose last exchange found the line silent connects again instead
// of keeping a connection that may be half-open; after an answered exchange it keeps it.
TEST_F(Network, ReinitAfterATimedOutExchangeConnectsAgain) {
    const struct {
        const char* what;
        bool meter_answers;
        int result;
        int connections;
    } cases[] = {
        {"answered", true, 0, 1},
        {"timed out", false, TAVRIN_ERR_READ, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<int> connections = 0;
        ScriptedServer server(
            [&](int fd) {
                if (++connections == 1) {
                    tavrin::test::read_some(fd, 1);  // the frame's first byte
                    if (c.meter_answers) tavrin::test::write_all(fd, "\x06");
                }
                tavrin::test::read_some(fd, 1 << 20, 1.0);
            },
            c.connections);
        ASSERT_EQ(tavrin_serial_set_device(kPort, server.url("tcp").c_str()), 0);
        int id = 0;
        ASSERT_EQ(tavrin_init(kPort, 9600, 0.3, 1, 0, 0, 0, &id), 0);
        EXPECT_EQ(tavrin_send_scpi(id, const_cast<char*>("*CLS")), c.result);
        ASSERT_EQ(tavrin_init(kPort, 9600, 0.3, 1, 0, 0, 0, &id), 0);
        tavrin_close(id);
        server.join();
        EXPECT_EQ(connections, c.connections);
    }
}

TEST_F(Network, SchemesInAnyLetterCaseConnect) {
    for (const char* scheme : {"TCP", "Rfc2217"}) {
        SCOPED_TRACE(scheme);
        ScriptedServer server([](int fd) {
            ComPortPeer peer(fd, {});
            peer.run_until([] { return false; }, 0.5);
        });
        EXPECT_EQ(open_url(server.url(scheme)), 0);
        serial::close(kPort);
    }
}

}  // namespace
