// The network transport: a meter behind a serial device server, reached as tcp://HOST:PORT (raw
// bytes, line settings fixed by the server) or rfc2217://HOST:PORT (Telnet with the COM Port
// Control option: the driver sets the remote line and purges the server's input). Portable; the
// sockets come from the platform's shim in network_socket.h.
#include <algorithm>
#include <array>
#include <cstring>

#include "serial/backend.h"
#include "serial/network_socket.h"
#include "serial/network_url.h"
#include "serial/serial.h"
#include "serial/telnet.h"
#include "tavrin.h"

namespace tavrin::serial::net {
namespace {

using telnet::ComPort;

constexpr std::size_t kChunk = 1024;
// A discard takes at most this much of a flood, so that it always ends.
constexpr std::size_t kMaxDrain = std::size_t{64} * 1024;

struct Connection {
    Socket socket = kNoSocket;
    Url url{};
    bool lost = false;       // the peer went away: every operation fails until open
    bool timed_out = false;  // the last read or write found the peer silent: open connects again
    std::uint32_t purges_sent = 0;
    telnet::TelnetClient session;
    std::array<std::uint8_t, kChunk> scratch{};
    // Data that came in the same chunk as, and after, an awaited answer: the next read's.
    std::array<std::uint8_t, kChunk> carry{};
    std::size_t carry_length = 0;
};

std::array<Connection, kLastPort + 1>& connections() {
    static std::array<Connection, kLastPort + 1> instance;  // index 0 unused
    return instance;
}

Connection* connection_at(int port) {
    if (port < kFirstPort || port > kLastPort) return nullptr;
    return &connections()[static_cast<std::size_t>(port)];
}

bool telnet_on(const Connection& c) {
    return c.url.scheme == Scheme::kRfc2217;
}

int lose(Connection& c, int code) {
    if (code == TAVRIN_SERIAL_CONNECTION_LOST) c.lost = true;
    return code;
}

// Sends all count bytes before the deadline. The part of a Telnet pair that a time-out cut off
// is queued, so that the stream stays whole for the next write.
int send_all(Connection& c, const std::uint8_t* data, std::size_t count, Deadline deadline,
             bool escaped) {
    std::size_t done = 0;
    while (done < count) {
        std::size_t sent = 0;
        if (const int rc = send_some(c.socket, data + done, count - done, &sent)) {
            return lose(c, rc);
        }
        done += sent;
        if (done == count) break;
        if (const int rc = wait_ready(c.socket, true, deadline)) {
            if (escaped && done > 0) {
                const std::size_t end = c.session.pair_end(data, count, done);
                c.session.queue_bytes({data + done, end - done});
            }
            return rc;
        }
    }
    return 0;
}

// Sends what the Telnet session has queued before the deadline; what did not go stays queued,
// in order, for the next send.
int send_queued(Connection& c, Deadline deadline) {
    for (;;) {
        const auto queued = c.session.queued();
        if (queued.empty()) return 0;
        std::size_t sent = 0;
        if (const int rc = send_some(c.socket, queued.data(), queued.size(), &sent)) {
            return lose(c, rc);
        }
        c.session.take(sent);
        if (sent == queued.size()) return 0;
        if (const int rc = wait_ready(c.socket, true, deadline)) return rc;
    }
}

// Takes what has arrived, at most capacity data bytes into data (decoded on a Telnet
// connection, whose commands are answered). *arrived counts the bytes taken from the socket;
// *stored, the data among them, may be 0 also when some arrived.
int receive_now(Connection& c, std::uint8_t* data, std::size_t capacity, std::size_t* stored,
                std::size_t* arrived) {
    *stored = 0;
    *arrived = 0;
    if (!telnet_on(c)) {
        const int rc = lose(c, receive_some(c.socket, data, capacity, stored));
        *arrived = *stored;
        return rc;
    }
    const std::size_t room = capacity < c.scratch.size() ? capacity : c.scratch.size();
    if (const int rc = receive_some(c.socket, c.scratch.data(), room, arrived)) {
        return lose(c, rc);
    }
    *stored = c.session.receive(c.scratch.data(), *arrived, data);
    // Answers to the server's requests go out now if there is room, else with the next send.
    const int rc = send_queued(c, Deadline{0});
    return rc == TAVRIN_SERIAL_TIMEOUT ? 0 : rc;
}

// Reads and drops what has arrived, up to a bound that keeps a flood from holding it.
int drain(Connection& c) {
    std::array<std::uint8_t, kChunk> sink{};
    for (std::size_t total = 0; total < kMaxDrain;) {
        std::size_t stored = 0;
        std::size_t arrived = 0;
        if (const int rc = receive_now(c, sink.data(), sink.size(), &stored, &arrived)) return rc;
        if (arrived == 0) break;
        total += arrived;
    }
    return 0;
}

// Receives one chunk of what has arrived, answering the server and dropping data, until done()
// holds; the data after the answer that made it hold is kept for the next read.
template <typename Done>
int receive_answers(Connection& c, Done done) {
    std::size_t got = 0;
    if (const int rc = receive_some(c.socket, c.scratch.data(), c.scratch.size(), &got)) {
        return lose(c, rc);
    }
    std::array<std::uint8_t, kChunk> sink{};
    std::size_t at = 0;
    while (at < got && !done()) {
        std::size_t used = 0;
        c.session.receive(c.scratch.data() + at, got - at, sink.data(), &used);
        at += used;
    }
    if (at < got) {
        const std::size_t n = c.session.receive(c.scratch.data() + at, got - at, sink.data());
        const std::size_t room = c.carry.size() - c.carry_length;
        const std::size_t keep = n < room ? n : room;
        std::memcpy(c.carry.data() + c.carry_length, sink.data(), keep);
        c.carry_length += keep;
    }
    const int rc = send_queued(c, Deadline{0});
    return rc == TAVRIN_SERIAL_TIMEOUT ? 0 : rc;
}

// Receives until done() holds or the deadline passes: 0 or TIMEOUT.
template <typename Done>
int pump_until(Connection& c, Deadline deadline, Done done) {
    while (!done()) {
        if (const int rc = receive_answers(c, done)) return rc;
        if (done()) break;
        if (const int rc = wait_ready(c.socket, false, deadline)) return rc;
    }
    return 0;
}

constexpr std::uint8_t kParityCodes[] = {telnet::kParityNone, telnet::kParityOdd,
                                         telnet::kParityEven};

struct Wanted {
    ComPort command;
    std::uint32_t value;
};

// Sets the remote line and waits for the server to confirm each setting with the same value.
int apply_settings(Connection& c, const LineSettings& s, Deadline deadline) {
    const std::array<Wanted, 5> wanted{{
        {ComPort::kSetBaudRate, static_cast<std::uint32_t>(s.baud)},
        {ComPort::kSetDataSize, static_cast<std::uint32_t>(s.data_bits)},
        {ComPort::kSetParity, kParityCodes[s.parity]},
        {ComPort::kSetStopSize, static_cast<std::uint32_t>(s.stop_bits)},
        {ComPort::kSetControl, telnet::kControlNone},
    }};
    for (const Wanted& w : wanted) {
        if (w.command == ComPort::kSetBaudRate) {
            c.session.command_u32(w.command, w.value);
        } else {
            c.session.command_u8(w.command, static_cast<std::uint8_t>(w.value));
        }
    }
    if (const int rc = send_queued(c, deadline)) return rc;
    const auto all_answered = [&c, &wanted] {
        return std::ranges::all_of(wanted,
                                   [&c](const Wanted& w) { return c.session.answered(w.command); });
    };
    const int rc = pump_until(c, deadline, all_answered);
    if (rc == TAVRIN_SERIAL_TIMEOUT) return TAVRIN_SERIAL_NEGOTIATION;
    if (rc != 0) return rc;
    for (const Wanted& w : wanted) {
        if (c.session.answer(w.command) != w.value) return TAVRIN_SERIAL_NEGOTIATION;
    }
    return 0;
}

// The Telnet options, then the line settings. A server that refuses the COM Port option, or
// answers nothing in time, cannot set the line: NEGOTIATION.
int negotiate(Connection& c, const LineSettings& s, Deadline deadline) {
    c.session.start(true);
    if (const int rc = send_queued(c, deadline)) return rc;
    const int rc = pump_until(c, deadline, [&c] { return c.session.settled(); });
    if (rc == TAVRIN_SERIAL_TIMEOUT) return TAVRIN_SERIAL_NEGOTIATION;
    if (rc != 0) return rc;
    if (!c.session.local(telnet::kComPort)) return TAVRIN_SERIAL_NEGOTIATION;
    return apply_settings(c, s, deadline);
}

void close_connection(Connection& c) {
    close_socket(c.socket);
    c.socket = kNoSocket;
    c.lost = false;
    c.timed_out = false;
    c.purges_sent = 0;
    c.carry_length = 0;
}

bool same_settings(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits;
}

// Re-opening a live connection keeps it; one that the peer has closed meanwhile (perhaps while
// nobody read), or whose peer fell silent (a dropped flow, a hung server), connects again.
bool still_alive(Connection& c) {
    c.carry_length = 0;
    return c.socket != kNoSocket && !c.lost && !c.timed_out && drain(c) == 0;
}

// Every purge sent has been confirmed (a server that confirms more than it was asked is
// confirmed as well).
bool purges_confirmed(const Connection& c) {
    const std::uint32_t ahead = c.session.answers(ComPort::kPurgeData) - c.purges_sent;
    return static_cast<std::int32_t>(ahead) >= 0;
}

void close_port(int port) {
    if (Connection* c = connection_at(port)) close_connection(*c);
}

int open_port(int port, const char* device, const LineSettings& settings, Deadline deadline) {
    Connection* c = connection_at(port);
    if (c == nullptr) return TAVRIN_SERIAL_UNKNOWN_PORT;
    Url url{};
    if (!parse_url(device, &url)) return TAVRIN_SERIAL_BAD_NAME;
    if (still_alive(*c)) {
        // Open on this device already: only a changed remote line needs the server.
        if (!telnet_on(*c) || same_settings(settings_in_force(port), settings)) return 0;
        const int rc = apply_settings(*c, settings, deadline);
        if (rc != 0) close_connection(*c);
        return rc;
    }
    close_connection(*c);
    c->url = url;
    if (const int rc = connect_to(url.host.data(), url.port.data(), deadline, &c->socket)) {
        c->socket = kNoSocket;
        return rc;
    }
    if (telnet_on(*c)) {
        if (const int rc = negotiate(*c, settings, deadline)) {
            close_connection(*c);
            return rc;
        }
    }
    return 0;
}

Connection* live(int port, int* code) {
    Connection* c = connection_at(port);
    if (c == nullptr || c->socket == kNoSocket) {
        *code = TAVRIN_SERIAL_NOT_OPEN;
        return nullptr;
    }
    if (c->lost) {
        *code = TAVRIN_SERIAL_CONNECTION_LOST;
        return nullptr;
    }
    return c;
}

// Drops what has arrived. Over RFC 2217 the server also purges its own buffer, and everything
// up to its confirmation, waited for until the deadline, is dropped too: bytes it had sent before
// the purge arrive before it. While an earlier purge has not been confirmed even late, the
// server is asked again but not waited for; once its confirmation comes, the wait resumes.
int discard_input(int port, Deadline deadline) {
    deadline = started(deadline);
    int code = 0;
    Connection* c = live(port, &code);
    if (c == nullptr) return code;
    c->carry_length = 0;
    if (const int rc = drain(*c)) return rc;
    if (!telnet_on(*c)) return 0;
    const bool wait = purges_confirmed(*c);
    c->session.command_u8(ComPort::kPurgeData, telnet::kPurgeReceived);
    ++c->purges_sent;
    // What a full socket did not take stays queued for the next send.
    if (const int rc = send_queued(*c, deadline); rc != 0 && rc != TAVRIN_SERIAL_TIMEOUT) {
        return rc;
    }
    if (!wait) return 0;
    const int rc = pump_until(*c, deadline, [c] { return purges_confirmed(*c); });
    return rc == TAVRIN_SERIAL_TIMEOUT ? 0 : rc;
}

int write_port(int port, const std::uint8_t* data, std::size_t count, Deadline deadline) {
    deadline = started(deadline);
    int code = 0;
    Connection* c = live(port, &code);
    if (c == nullptr) return code;
    if (!telnet_on(*c)) {
        const int rc = send_all(*c, data, count, deadline, false);
        if (rc == TAVRIN_SERIAL_TIMEOUT) c->timed_out = true;
        return rc;
    }
    if (const int rc = send_queued(*c, deadline)) return rc;
    std::array<std::uint8_t, kChunk> out{};
    std::size_t done = 0;
    while (done < count) {
        std::size_t produced = 0;
        done += c->session.escape(data + done, count - done, out.data(), out.size(), &produced);
        if (const int rc = send_all(*c, out.data(), produced, deadline, true)) {
            if (rc == TAVRIN_SERIAL_TIMEOUT) c->timed_out = true;
            return rc;
        }
    }
    return 0;
}

int read_port(int port, std::uint8_t* buffer, std::size_t capacity, Deadline deadline,
              std::size_t* received) {
    *received = 0;
    int code = 0;
    Connection* c = live(port, &code);
    if (c == nullptr) return code;
    if (capacity == 0) return 0;
    if (c->carry_length > 0) {
        const std::size_t n = c->carry_length < capacity ? c->carry_length : capacity;
        std::memcpy(buffer, c->carry.data(), n);
        std::memmove(c->carry.data(), c->carry.data() + n, c->carry_length - n);
        c->carry_length -= n;
        *received = n;
        return 0;
    }
    for (;;) {
        std::size_t arrived = 0;
        if (const int rc = receive_now(*c, buffer, capacity, received, &arrived)) return rc;
        if (*received > 0) {
            c->timed_out = false;
            return 0;
        }
        if (const int rc = wait_ready(c->socket, false, deadline)) {
            if (rc == TAVRIN_SERIAL_TIMEOUT) c->timed_out = true;
            return rc;
        }
    }
}

constexpr Backend kNetwork{.name = "network",
                           .open = open_port,
                           .close = close_port,
                           .discard_input = discard_input,
                           .write = write_port,
                           .read = read_port};

}  // namespace
}  // namespace tavrin::serial::net

namespace tavrin::serial {

const Backend* network_backend(const char* /*device*/) {
    return &net::kNetwork;
}

}  // namespace tavrin::serial
