// The network transport: a meter behind a serial device server, reached as tcp://HOST:PORT (raw
// bytes, line settings fixed by the server) or rfc2217://HOST:PORT (Telnet with the COM Port
// Control option: the driver sets the remote line and purges the server's input). Portable; the
// sockets come from the platform's shim in network_socket.h.
#include "serial/network.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "serial/backend.h"
#include "serial/network_socket.h"
#include "serial/serial.h"
#include "tavrin.h"

namespace tavrin::serial::net {
namespace {

constexpr std::string_view kRawPrefix = "tcp://";
constexpr std::string_view kRfc2217Prefix = "rfc2217://";
constexpr std::string_view kSignature = "tavrin";

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool valid_host(std::string_view host, bool bracketed) {
    if (host.empty() || host.size() >= kHostSize) return false;
    return std::ranges::all_of(host, [bracketed](char c) {
        // Inside brackets: an IPv6 address, with an optional zone after '%'.
        return host_char(c) || (bracketed && (c == ':' || c == '%'));
    });
}

// "1".."65535" into the normalised decimal text; false for anything else.
bool parse_port(std::string_view text, std::array<char, kPortSize>* out) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    std::snprintf(out->data(), out->size(), "%u", value);
    return true;
}

}  // namespace

bool parse_url(std::string_view name, Url* url) {
    Url parsed{};
    if (name.starts_with(kRawPrefix)) {
        parsed.scheme = Scheme::kRaw;
        name.remove_prefix(kRawPrefix.size());
    } else if (name.starts_with(kRfc2217Prefix)) {
        parsed.scheme = Scheme::kRfc2217;
        name.remove_prefix(kRfc2217Prefix.size());
    } else {
        return false;
    }
    std::string_view host;
    bool bracketed = false;
    if (name.starts_with('[')) {
        const std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        host = name.substr(1, close - 1);
        name.remove_prefix(close + 1);
        if (!name.starts_with(':')) return false;
        bracketed = true;
    } else {
        const std::size_t colon = name.find(':');
        if (colon == std::string_view::npos) return false;
        host = name.substr(0, colon);
        name.remove_prefix(colon);
    }
    name.remove_prefix(1);  // the ':' before the port
    if (!valid_host(host, bracketed) || !parse_port(name, &parsed.port)) return false;
    std::memcpy(parsed.host.data(), host.data(), host.size());
    parsed.host[host.size()] = '\0';
    *url = parsed;
    return true;
}

namespace telnet {

void Session::start(bool com_port) {
    *this = Session{};
    com_port_ = com_port;
    // Binary both ways, so that CR and NUL cross as they are; no go-aheads.
    ask(kWill, kBinary);
    ask(kDo, kBinary);
    ask(kWill, kSuppressGoAhead);
    ask(kDo, kSuppressGoAhead);
    if (com_port) ask(kWill, kComPort);
}

bool Session::settled() const {
    return !local_pending(kBinary) && !remote_pending(kBinary) &&
           !(com_port_ && local_pending(kComPort));
}

bool Session::accepts_local(std::uint8_t option) const {
    return option == kBinary || option == kSuppressGoAhead || (com_port_ && option == kComPort);
}

// The server echoing our frames back would look like answers: refused, like every option not
// named here.
bool Session::accepts_remote(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead;
}

void Session::queue_bytes(std::span<const std::uint8_t> bytes) {
    // A server that floods us with requests loses answers rather than memory.
    if (bytes.size() > queue_.size() - queue_length_) return;
    std::memcpy(queue_.data() + queue_length_, bytes.data(), bytes.size());
    queue_length_ += bytes.size();
}

void Session::take(std::size_t n) {
    if (n >= queue_length_) {
        queue_length_ = 0;
        return;
    }
    std::memmove(queue_.data(), queue_.data() + n, queue_length_ - n);
    queue_length_ -= n;
}

void Session::reply(std::uint8_t verb, std::uint8_t option) {
    const std::array<std::uint8_t, 3> bytes{kIac, verb, option};
    queue_bytes(bytes);
}

void Session::ask(std::uint8_t verb, std::uint8_t option) {
    auto& side = (verb == kWill || verb == kWont) ? local_ : remote_;
    side[option] |= kAsked;
    reply(verb, option);
}

// The server's WILL (will true) or WONT about its side of an option. An answer to our own
// request is not answered again, and a state already in force is not confirmed again, so that
// two ends never loop.
void Session::on_will(std::uint8_t option, bool will) {
    std::uint8_t& st = remote_[option];
    const bool asked = (st & kAsked) != 0;
    st &= static_cast<std::uint8_t>(~kAsked);
    if (will) {
        if ((st & kEnabled) != 0) return;
        if (asked || accepts_remote(option)) {
            st |= kEnabled;
            if (!asked) reply(kDo, option);
        } else {
            reply(kDont, option);
        }
    } else if ((st & kEnabled) != 0) {
        st &= static_cast<std::uint8_t>(~kEnabled);
        if (!asked) reply(kDont, option);
    }
}

// The server's DO (do_it true) or DONT about our side of an option.
void Session::on_do(std::uint8_t option, bool do_it) {
    std::uint8_t& st = local_[option];
    const bool asked = (st & kAsked) != 0;
    st &= static_cast<std::uint8_t>(~kAsked);
    if (do_it) {
        if ((st & kEnabled) != 0) return;
        if (asked || accepts_local(option)) {
            st |= kEnabled;
            if (!asked) reply(kWill, option);
        } else {
            reply(kWont, option);
        }
    } else if ((st & kEnabled) != 0) {
        st &= static_cast<std::uint8_t>(~kEnabled);
        if (!asked) reply(kWont, option);
    }
}

void Session::on_option(std::uint8_t verb, std::uint8_t option) {
    if (verb == kWill || verb == kWont) {
        on_will(option, verb == kWill);
    } else {
        on_do(option, verb == kDo);
    }
}

// A complete subnegotiation in sub_: the COM Port answers are recorded (true), a request for
// our signature is answered, everything else (line and modem state notices) is ignored.
bool Session::on_subnegotiation() {
    if (sub_length_ < 2 || sub_[0] != kComPort || !local(kComPort)) return false;
    const std::uint8_t code = sub_[1];
    if (code < kServerOffset || code >= kServerOffset + kComPortCommands) return false;
    const std::size_t index = code - kServerOffset;
    if (index == static_cast<std::size_t>(ComPort::kSignature) && sub_length_ == 2) {
        const auto* text = reinterpret_cast<const std::uint8_t*>(kSignature.data());
        command(ComPort::kSignature, {text, kSignature.size()});
        return false;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < sub_length_ && i < 6; ++i) {
        value = (value << 8) | sub_[i];
    }
    answers_[index] = value;
    answered_[index] = true;
    return true;
}

// The byte after an IAC outside a subnegotiation. True when it is a data byte (an escaped IAC).
bool Session::on_iac(std::uint8_t byte) {
    switch (byte) {
        case kIac:
            state_ = State::kData;
            return true;
        case kWill:
        case kWont:
        case kDo:
        case kDont:
            verb_ = byte;
            state_ = State::kOption;
            return false;
        case kSb:
            sub_length_ = 0;
            state_ = State::kSub;
            return false;
        default:  // NOP, go-ahead, data mark and the other one-byte commands carry nothing here
            state_ = State::kData;
            return false;
    }
}

std::size_t Session::receive(const std::uint8_t* bytes, std::size_t count, std::uint8_t* data,
                             std::size_t* consumed) {
    std::size_t stored = 0;
    if (consumed != nullptr) *consumed = count;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::kCr:
                state_ = State::kData;
                if (b == 0) break;  // CR NUL is a bare CR outside binary mode
                [[fallthrough]];
            case State::kData:
                if (b == kIac) {
                    state_ = State::kIac;
                } else {
                    data[stored++] = b;
                    if (b == '\r' && !remote(kBinary)) state_ = State::kCr;
                }
                break;
            case State::kIac:
                if (on_iac(b)) data[stored++] = b;
                break;
            case State::kOption:
                on_option(verb_, b);
                state_ = State::kData;
                break;
            case State::kSub:
                if (b == kIac) {
                    state_ = State::kSubIac;
                } else if (sub_length_ < sub_.size()) {
                    sub_[sub_length_++] = b;
                }
                break;
            case State::kSubIac:
                if (b == kIac) {
                    if (sub_length_ < sub_.size()) sub_[sub_length_++] = b;
                    state_ = State::kSub;
                } else if (b == kSe) {
                    state_ = State::kData;
                    if (on_subnegotiation() && consumed != nullptr) {
                        *consumed = i + 1;
                        return stored;
                    }
                } else {
                    // A command inside an unterminated subnegotiation ends it.
                    state_ = State::kIac;
                    if (on_iac(b)) data[stored++] = b;
                }
                break;
        }
    }
    return stored;
}

std::size_t Session::escape(const std::uint8_t* data, std::size_t count, std::uint8_t* out,
                            std::size_t capacity, std::size_t* produced) const {
    const bool binary = local(kBinary);
    std::size_t used = 0;
    std::size_t consumed = 0;
    for (; consumed < count; ++consumed) {
        const std::uint8_t b = data[consumed];
        const bool pair = b == kIac || (b == '\r' && !binary);
        if (used + (pair ? 2 : 1) > capacity) break;
        out[used++] = b;
        if (pair) out[used++] = b == kIac ? kIac : 0;
    }
    *produced = used;
    return consumed;
}

std::size_t Session::pair_end(const std::uint8_t* out, std::size_t produced,
                              std::size_t sent) const {
    const bool binary = local(kBinary);
    std::size_t i = 0;
    while (i < sent && i < produced) {
        const bool pair = out[i] == kIac || (out[i] == '\r' && !binary);
        i += pair ? 2 : 1;
    }
    return i;
}

void Session::command(ComPort code, std::span<const std::uint8_t> value) {
    answered_[static_cast<std::size_t>(code)] = false;
    std::array<std::uint8_t, 4 + 2 * kSubnegotiationSize + 2> bytes{};
    std::size_t n = 0;
    bytes[n++] = kIac;
    bytes[n++] = kSb;
    bytes[n++] = kComPort;
    bytes[n++] = static_cast<std::uint8_t>(code);
    for (std::size_t i = 0; i < value.size() && i < kSubnegotiationSize; ++i) {
        bytes[n++] = value[i];
        if (value[i] == kIac) bytes[n++] = kIac;
    }
    bytes[n++] = kIac;
    bytes[n++] = kSe;
    queue_bytes({bytes.data(), n});
}

void Session::command_u32(ComPort code, std::uint32_t value) {
    const std::array<std::uint8_t, 4> bytes{
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    command(code, bytes);
}

}  // namespace telnet

namespace {

using telnet::ComPort;

constexpr std::size_t kNameSize = 512;
constexpr std::size_t kChunk = 1024;
// Connecting and agreeing the line settings: the layer hands no time-out to an open, and the
// port's own time-out is set only after it. A refusal or a loopback server answers at once.
constexpr std::int64_t kOpenTimeoutNs = 5'000'000'000;
// How long a discard waits for the server to confirm its purge; a server that never confirms
// is not waited for again on that connection.
constexpr std::int64_t kPurgeWaitNs = 1'000'000'000;
// A discard takes at most this much of a flood, so that it always ends.
constexpr std::size_t kMaxDrain = std::size_t{64} * 1024;

struct Connection {
    Socket socket = kNoSocket;
    Url url{};
    std::array<char, kNameSize> name{};  // the device name it was opened under
    bool lost = false;                   // the peer went away: every operation fails until open
    bool purge_unanswered = false;
    LineSettings settings{};
    telnet::Session session;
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

Deadline after(std::int64_t ns) {
    return Deadline{monotonic_ns() + ns};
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
    c.settings = s;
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
    c.name[0] = '\0';
    c.lost = false;
    c.purge_unanswered = false;
    c.carry_length = 0;
}

bool valid_settings(const LineSettings& s) {
    return s.baud > 0 && s.parity >= 0 && s.parity <= 2 && s.data_bits >= 5 && s.data_bits <= 8 &&
           (s.stop_bits == 1 || s.stop_bits == 2);
}

bool same_settings(const LineSettings& a, const LineSettings& b) {
    return a.baud == b.baud && a.parity == b.parity && a.data_bits == b.data_bits &&
           a.stop_bits == b.stop_bits;
}

// Re-opening a live connection keeps it; one that the peer has closed meanwhile (perhaps while
// nobody read) connects again.
bool still_alive(Connection& c) {
    c.carry_length = 0;
    return c.socket != kNoSocket && !c.lost && drain(c) == 0;
}

void close_port(int port) {
    if (Connection* c = connection_at(port)) close_connection(*c);
}

int open_port(int port, const char* device, const LineSettings& settings) {
    Connection* c = connection_at(port);
    if (c == nullptr) return TAVRIN_SERIAL_UNKNOWN_PORT;
    Url url{};
    if (device == nullptr || std::strlen(device) >= kNameSize || !parse_url(device, &url)) {
        return TAVRIN_SERIAL_BAD_NAME;
    }
    if (!valid_settings(settings)) return TAVRIN_SERIAL_SETTINGS;
    const Deadline deadline = after(kOpenTimeoutNs);
    if (std::strcmp(c->name.data(), device) == 0 && still_alive(*c)) {
        if (!telnet_on(*c) || same_settings(c->settings, settings)) return 0;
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
    std::snprintf(c->name.data(), c->name.size(), "%s", device);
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
// up to its confirmation is dropped too: bytes it had sent before the purge arrive before it.
int discard_input(int port) {
    int code = 0;
    Connection* c = live(port, &code);
    if (c == nullptr) return code;
    c->carry_length = 0;
    if (const int rc = drain(*c)) return rc;
    if (!telnet_on(*c) || c->purge_unanswered) return 0;
    c->session.command_u8(ComPort::kPurgeData, telnet::kPurgeReceived);
    const Deadline deadline = after(kPurgeWaitNs);
    if (const int rc = send_queued(*c, deadline)) return rc;
    const int rc =
        pump_until(*c, deadline, [c] { return c->session.answered(ComPort::kPurgeData); });
    if (rc == TAVRIN_SERIAL_TIMEOUT) {
        c->purge_unanswered = true;
        return 0;
    }
    return rc;
}

int write_port(int port, const std::uint8_t* data, std::size_t count, Deadline deadline) {
    int code = 0;
    Connection* c = live(port, &code);
    if (c == nullptr) return code;
    if (!telnet_on(*c)) return send_all(*c, data, count, deadline, false);
    if (const int rc = send_queued(*c, deadline)) return rc;
    std::array<std::uint8_t, kChunk> out{};
    std::size_t done = 0;
    while (done < count) {
        std::size_t produced = 0;
        done += c->session.escape(data + done, count - done, out.data(), out.size(), &produced);
        if (const int rc = send_all(*c, out.data(), produced, deadline, true)) return rc;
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
        if (*received > 0) return 0;
        if (const int rc = wait_ready(c->socket, false, deadline)) return rc;
    }
}

constexpr Backend kNetwork{"network", open_port, close_port, discard_input, write_port, read_port};

}  // namespace
}  // namespace tavrin::serial::net

namespace tavrin::serial {

const Backend* network_backend(const char* /*device*/) {
    return &net::kNetwork;
}

}  // namespace tavrin::serial
