// What only the network transport does, through the serial operations, against servers that the
// tests script on the loopback address: the RFC 2217 negotiation and its failures, purging, lost
// connections and reconnecting, and the codes of names that do not connect. What every backend
// does alike (bytes both ways, time-outs, discarding) is in tests/serial/contract_test.cpp.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "com_port_peer.h"
#include "gtest/gtest.h"
#include "loopback.h"
#include "serial/serial.h"
#include "serial/telnet.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace {

namespace serial = tavrin::serial;
namespace tn = tavrin::serial::net::telnet;
using tavrin::test::Clock;
using tavrin::test::ComPortPeer;
using tavrin::test::escaped;
using tavrin::test::policy;
using tavrin::test::ScriptedServer;
using tavrin::test::seconds_since;

constexpr int kPort = 1;
constexpr std::uint8_t IAC = tn::kIac;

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
    {
        std::lock_guard<std::mutex> hold(lock);
        EXPECT_EQ(baud, 4800u);
        EXPECT_EQ(data_size, 8u);
        EXPECT_EQ(parity, tn::kParityNone);
        EXPECT_EQ(stop, 1u);
        EXPECT_EQ(control, tn::kControlNone);
    }
    serial::close(kPort);
    server.join();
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
        const auto start = Clock::now();
        EXPECT_EQ(open_url(server.url("rfc2217")), TAVRIN_SERIAL_NEGOTIATION);
        EXPECT_LT(seconds_since(start), 15.0);
        EXPECT_EQ(serial::flush_input(kPort), TAVRIN_SERIAL_NOT_OPEN);
    }
}

TEST_F(Network, Rfc2217ServerThatNeverConfirmsAPurgeIsNotWaitedForTwice) {
    ScriptedServer server([&](int fd) {
        ComPortPeer peer(fd, policy([](auto& p) { p.answer_purge = false; }));
        peer.run_until([] { return false; }, 8.0);
    });
    ASSERT_EQ(open_url(server.url("rfc2217")), 0);
    EXPECT_EQ(serial::flush_input(kPort), 0);
    const auto start = Clock::now();
    EXPECT_EQ(serial::flush_input(kPort), 0);
    EXPECT_LT(seconds_since(start), 0.5);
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

}  // namespace
