// Fuzzes the network transport's pure parts: the port-name parser, with the serial layer's own
// reading of the same name, and the Telnet option machine, with the bytes a server sends.
//
// Input: one flags byte (bit 0: ask for the COM Port option; bits 1..7: the size of the first
// piece when the stream is fed in pieces), then bytes that are both the device name (up to the
// first NUL) and the server's stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "serial/network_url.h"
#include "serial/telnet.h"

namespace {

using fuzz::expect;
namespace net = tavrin::serial::net;
namespace telnet = tavrin::serial::net::telnet;

bool lower_prefix(std::string_view name, std::string_view scheme) {
    if (name.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), name.begin(), [](char want, char c) {
        return want == (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    });
}

// A parsed name written again must parse to the same parts.
void expect_round_trip(const net::Url& url) {
    const std::string_view host(url.host.data());
    const std::string_view port(url.port.data());
    expect(!host.empty() && host.size() < net::kHostSize, "host length",
           static_cast<long long>(host.size()));
    expect(!port.empty() && port.size() <= 5 && port.front() != '0', "port text",
           static_cast<long long>(port.size()));
    const unsigned number = static_cast<unsigned>(std::stoul(std::string(port)));
    expect(number >= 1 && number <= 65535, "port outside 1..65535", number);
    const bool v6 = host.find(':') != std::string_view::npos;
    std::string again = url.scheme == net::Scheme::kRaw ? "tcp://" : "rfc2217://";
    // Appended piece by piece: "[" + std::string(...) draws GCC 12's -Wrestrict false alarm
    // (GCC bug 105329) in Release builds.
    if (v6) again += '[';
    again += host;
    if (v6) again += ']';
    again += ':';
    again += port;
    net::Url reparsed{};
    expect(net::parse_url(again, &reparsed), "a parsed name does not parse again");
    expect(reparsed.scheme == url.scheme && std::string_view(reparsed.host.data()) == host &&
               std::string_view(reparsed.port.data()) == port,
           "a parsed name parses again to other parts");
}

// The parser, and the layer's choice of transport for the same name: a name the parser takes
// must never open as a platform port (the scripted build has no network transport, so it fails
// with the bad-name code).
void check_name(std::string_view name) {
    net::Url url{};
    const bool parsed = net::parse_url(name, &url);
    if (parsed) expect_round_trip(url);
    const bool network_scheme = lower_prefix(name, "tcp://") || lower_prefix(name, "rfc2217://");
    expect(!parsed || network_scheme, "parsed without a network scheme");

    fuzz::reset_all();
    const std::string device(name);
    if (tavrin_serial_set_device(1, device.c_str()) != 0) {
        expect(device.size() >= 512, "a short name refused by set_device",
               static_cast<long long>(device.size()));
        return;
    }
    tavrin::serial::open_config(1, "", 9600, 0, 8, 1, 512, 512);
    const int rc = tavrin::serial::last_error();
    if (network_scheme) {
        expect(rc == TAVRIN_SERIAL_BAD_NAME, "a network name opened as a platform port", rc);
    } else {
        expect(rc == 0 || rc == TAVRIN_SERIAL_NO_DEVICE, "a platform name failed", rc);
    }
}

struct Fed {
    std::string data;
    std::string queued;
    std::vector<std::uint32_t> answers;
    std::vector<bool> options;
};

// Feeds the stream whole, or in pieces of `first` bytes and then growing ones, and keeps what
// the client made of it.
Fed feed(std::string_view stream, bool com_port, std::size_t first) {
    telnet::TelnetClient client;
    client.start(com_port);
    Fed fed;
    std::vector<std::uint8_t> out(stream.size() + 1);
    std::size_t at = 0;
    std::size_t piece = first == 0 ? stream.size() : first;
    while (at < stream.size()) {
        const std::size_t n = std::min(piece, stream.size() - at);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(stream.data() + at);
        const std::size_t stored = client.receive(bytes, n, out.data());
        expect(stored <= n, "more data than bytes received", static_cast<long long>(stored));
        fed.data.append(reinterpret_cast<const char*>(out.data()), stored);
        const auto queued = client.queued();
        expect(queued.size() <= telnet::TelnetClient::kQueueSize, "queue beyond its size");
        fed.queued.append(reinterpret_cast<const char*>(queued.data()), queued.size());
        client.take(queued.size());
        at += n;
        piece += 1;
    }
    for (int option = 0; option < 256; ++option) {
        const auto o = static_cast<std::uint8_t>(option);
        const bool local = client.local(o);
        const bool remote = client.remote(o);
        expect(!local || o == telnet::kBinary || o == telnet::kSuppressGoAhead ||
                   (com_port && o == telnet::kComPort),
               "an option enabled on our side that we never offer", option);
        expect(!remote || o == telnet::kBinary || o == telnet::kSuppressGoAhead,
               "a server option enabled that we refuse", option);
        fed.options.push_back(local);
        fed.options.push_back(remote);
    }
    for (std::size_t code = 0; code < telnet::kComPortCommands; ++code) {
        const auto c = static_cast<telnet::ComPort>(code);
        fed.answers.push_back(client.answered(c) ? client.answer(c) : 0xFFFFFFFFu);
        fed.answers.push_back(client.answers(c));
    }
    return fed;
}

// The machine's state may not depend on how the stream was cut into pieces.
void check_telnet(std::string_view stream, bool com_port, std::size_t first_piece) {
    const Fed whole = feed(stream, com_port, 0);
    const Fed pieces = feed(stream, com_port, first_piece);
    expect(whole.data == pieces.data, "data depends on how the stream was cut");
    // A flood that fills the queue in one piece loses replies that smaller pieces keep.
    const bool queue_filled = whole.queued.size() + 3 * telnet::TelnetClient::kSubnegotiationSize >
                              telnet::TelnetClient::kQueueSize;
    expect(queue_filled || whole.queued == pieces.queued,
           "replies depend on how the stream was cut");
    expect(whole.answers == pieces.answers, "COM Port answers depend on how the stream was cut");
    expect(whole.options == pieces.options, "options depend on how the stream was cut");
}

// Data escaped for sending, in pieces that fit an output buffer, decodes to the same data, and
// a cut at any point of the escaped bytes is moved past a pair, never into it.
void check_escape(std::string_view stream, std::size_t capacity) {
    telnet::TelnetClient sender;
    sender.start(false);
    telnet::TelnetClient receiver;
    receiver.start(false);
    const auto* data = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::vector<std::uint8_t> out(capacity);
    std::vector<std::uint8_t> decoded(2 * capacity);
    std::string back;
    std::size_t done = 0;
    while (done < stream.size()) {
        std::size_t produced = 0;
        const std::size_t used =
            sender.escape(data + done, stream.size() - done, out.data(), capacity, &produced);
        expect(used > 0 && produced <= capacity, "escape made no progress",
               static_cast<long long>(produced));
        for (std::size_t cut = 0; cut <= produced; ++cut) {
            const std::size_t end = sender.pair_end(out.data(), produced, cut);
            expect(end == cut || end == cut + 1, "a cut moved by more than one byte",
                   static_cast<long long>(cut));
        }
        const std::size_t n = receiver.receive(out.data(), produced, decoded.data());
        back.append(reinterpret_cast<const char*>(decoded.data()), n);
        done += used;
    }
    expect(back == stream, "escaped data does not decode to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool com_port = (data[0] & 1) != 0;
    const std::size_t first_piece = data[0] >> 1;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    check_name(rest.substr(0, rest.find('\0')));
    check_telnet(rest, com_port, first_piece);
    check_escape(rest, first_piece + 2);  // room for a pair
    return 0;
}
