// The protocol part of the network transport as tables: device names, Telnet option
// negotiation, IAC and CR escaping both ways, COM Port commands and their answers.
#include <random>
#include <string>
#include <string_view>

#include "gtest/gtest.h"
#include "serial/network_url.h"
#include "serial/telnet.h"

namespace {

namespace net = tavrin::serial::net;
namespace tn = tavrin::serial::net::telnet;
using tn::ComPort;

// Takes ints so that option codes, character literals and values above 127 can stand in one list,
// and keeps zero bytes, at which a std::string made from a plain literal would end. 0xFF is stored
// as the char with that bit pattern.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list)
        out.push_back(static_cast<char>(b));
    return out;
}

// Short names for the byte tables below. ECHO is also a macro in <termios.h>, so that header
// cannot be included before this line: the preprocessor would replace the name and the declaration
// would not compile.
constexpr int IAC = tn::kIac, WILL = tn::kWill, WONT = tn::kWont, DO = tn::kDo, DONT = tn::kDont,
              SB = tn::kSb, SE = tn::kSe, BINARY = tn::kBinary, ECHO = tn::kEcho,
              SGA = tn::kSuppressGoAhead, COMPORT = tn::kComPort;

// Returns what the session wants to send and empties its queue. The bytes are copied before take()
// drops them. Tests also call it just to discard earlier requests, so that the next call shows
// only the replies to what was fed in between.
std::string take_queue(tn::TelnetClient& s) {
    const auto q = s.queued();
    std::string out(reinterpret_cast<const char*>(q.data()), q.size());
    s.take(q.size());
    return out;
}

// Feeds the server's bytes and returns the data they carry.
std::string feed(tn::TelnetClient& s, std::string_view from_server) {
    // Decoding never makes data longer: a plain byte stays one byte, IAC IAC becomes one, and
    // commands become none. A buffer of the input's size is therefore enough, and receive()
    // returns how much of it was used.
    std::string data(from_server.size(), '\0');
    const auto* in = reinterpret_cast<const std::uint8_t*>(from_server.data());
    const std::size_t n =
        s.receive(in, from_server.size(), reinterpret_cast<std::uint8_t*>(data.data()));
    data.resize(n);
    return data;
}

// Encodes data for the wire as the session's present mode requires and returns the wire bytes.
std::string escape(const tn::TelnetClient& s, std::string_view data) {
    // The worst case is two wire bytes for each data byte, IAC IAC or, in text mode, CR NUL. With
    // that much room escape() has no reason to stop early, so anything left unconsumed is a
    // failure.
    std::string out(2 * data.size(), '\0');
    std::size_t produced = 0;
    const std::size_t consumed =
        s.escape(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                 reinterpret_cast<std::uint8_t*>(out.data()), out.size(), &produced);
    EXPECT_EQ(consumed, data.size());
    out.resize(produced);
    return out;
}

// A session whose opening requests the server has all agreed to.
tn::TelnetClient agreed(bool binary = true) {
    // With binary false the server refuses BINARY in both directions, which leaves the session in
    // text mode, where CR needs its NUL. The other options are agreed either way.
    tn::TelnetClient s;
    s.start(true);
    take_queue(s);
    if (binary) {
        feed(s, bytes({IAC, DO, BINARY, IAC, WILL, BINARY}));
    } else {
        feed(s, bytes({IAC, DONT, BINARY, IAC, WONT, BINARY}));
    }
    feed(s, bytes({IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, COMPORT}));
    // Answers to our own requests must not be answered again, or the two ends could go on
    // confirming each other for ever. The empty queue also gives each test a clean start.
    EXPECT_EQ(take_queue(s), "");
    return s;
}

// The scheme matches in any case while the host keeps its spelling. Ports run from 1 to 65535 and
// lose leading zeros, so "00080" is stored as "80". An IPv6 address must stand in brackets and is
// stored without them; brackets around anything else, such as "[localhost]", are refused.
TEST(DeviceNames, ParseOrRefuse) {
    const struct {
        std::string_view name;
        bool ok;
        net::Scheme scheme;
        std::string_view host;
        std::string_view port;
    } cases[] = {
        {"tcp://127.0.0.1:2000", true, net::Scheme::kRaw, "127.0.0.1", "2000"},
        {"rfc2217://localhost:4001", true, net::Scheme::kRfc2217, "localhost", "4001"},
        {"tcp://[::1]:65535", true, net::Scheme::kRaw, "::1", "65535"},
        {"rfc2217://[fe80::1%lo]:7", true, net::Scheme::kRfc2217, "fe80::1%lo", "7"},
        {"tcp://device-server_3.lab:00080", true, net::Scheme::kRaw, "device-server_3.lab", "80"},
        {"tcp://", false, {}, {}, {}},
        {"tcp://host", false, {}, {}, {}},
        {"tcp://host:", false, {}, {}, {}},
        {"tcp://:2000", false, {}, {}, {}},
        {"tcp://host:0", false, {}, {}, {}},
        {"tcp://host:65536", false, {}, {}, {}},
        {"tcp://host:123456", false, {}, {}, {}},
        {"tcp://host:20a0", false, {}, {}, {}},
        {"tcp://host:2000/", false, {}, {}, {}},
        {"tcp://ho st:2000", false, {}, {}, {}},
        {"tcp://::1:2000", false, {}, {}, {}},
        {"tcp://[::1:2000", false, {}, {}, {}},
        {"tcp://[::1]2000", false, {}, {}, {}},
        {"tcp://[]:2000", false, {}, {}, {}},
        {"rfc2217://[1%lo]:4001", false, {}, {}, {}},
        {"tcp://[localhost]:2000", false, {}, {}, {}},
        {"TCP://host:2000", true, net::Scheme::kRaw, "host", "2000"},
        {"Rfc2217://Host:2000", true, net::Scheme::kRfc2217, "Host", "2000"},
        {"RFC2217://[::1]:1", true, net::Scheme::kRfc2217, "::1", "1"},
        {"tcp:/host:2000", false, {}, {}, {}},
        {"rfc2217//host:2000", false, {}, {}, {}},
        {"telnet://host:2000", false, {}, {}, {}},
        {"/dev/ttyS0", false, {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::Url url{};
        ASSERT_EQ(net::parse_url(c.name, &url), c.ok);
        // Refused names have no expected fields, and what parse_url leaves in url for them is not
        // tested.
        if (!c.ok) continue;
        EXPECT_EQ(url.scheme, c.scheme);
        // The view is built from a bare pointer and runs up to the first NUL, so this also relies
        // on the host being stored with its terminator.
        EXPECT_EQ(std::string_view(url.host.data()), c.host);
        EXPECT_EQ(std::string_view(url.port.data()), c.port);
    }
    net::Url url{};
    // A host of kHostSize characters is too long and must be refused, not shortened to some other
    // name.
    EXPECT_FALSE(net::parse_url("tcp://" + std::string(net::kHostSize, 'a') + ":1", &url));
}

// The exact order of the requests is checked too. A session started with false asks for the same
// options except COMPORT.
TEST(TelnetNegotiation, OpeningRequests) {
    tn::TelnetClient s;
    s.start(true);
    EXPECT_EQ(take_queue(s), bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO,
                                    SGA, IAC, WILL, COMPORT}));
    EXPECT_FALSE(s.settled());
    tn::TelnetClient raw;
    raw.start(false);
    EXPECT_EQ(take_queue(raw),
              bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA}));
}

// What the server sends after our opening requests, what we answer, and the state that results.
TEST(TelnetNegotiation, ServerSequences) {
    // A session counts as settled once BINARY in both directions and COMPORT have been answered,
    // whether by yes or by no; the rows without any SGA answer settle all the same. In the half
    // answered row only the server's WILL or WONT BINARY is absent, and that is enough to keep it
    // unsettled. Withdrawing an option later is confirmed and turns it off, but does not unsettle
    // the session.
    const struct {
        const char* what;
        std::string from_server;
        std::string reply;
        bool settled, com_port, local_binary, remote_binary;
    } cases[] = {
        {"everything agreed",
         bytes(
             {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA, IAC, DO, COMPORT}),
         "", true, true, true, true},
        // ser2net's own opening, sent before it has seen ours: only its offer to echo is refused.
        {"ser2net's opening",
         bytes({IAC,  WILL, SGA, IAC,    DO,  SGA,  IAC,    WILL, ECHO, IAC,    DONT,
                ECHO, IAC,  DO,  BINARY, IAC, WILL, BINARY, IAC,  DO,   COMPORT}),
         bytes({IAC, DONT, ECHO}), true, true, true, true},
        {"com port refused", bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DONT, COMPORT}), "",
         true, false, true, true},
        {"binary refused both ways",
         bytes({IAC, DONT, BINARY, IAC, WONT, BINARY, IAC, DO, COMPORT}), "", true, true, false,
         false},
        {"no answer yet", "", "", false, false, false, false},
        {"only half answered", bytes({IAC, DO, BINARY, IAC, DO, COMPORT}), "", false, true, true,
         false},
        {"unknown options asked for",
         bytes({IAC, DO, 24, IAC, WILL, 5, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COMPORT}),
         bytes({IAC, WONT, 24, IAC, DONT, 5}), true, true, true, true},
        {"agreement repeated: no loop",
         bytes({IAC, DO, BINARY, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, WILL, BINARY, IAC, DO,
                COMPORT, IAC, DO, COMPORT}),
         "", true, true, true, true},
        {"option withdrawn after agreement",
         bytes({IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, COMPORT, IAC, WONT, BINARY, IAC, DONT,
                BINARY}),
         bytes({IAC, DONT, BINARY, IAC, WONT, BINARY}), true, true, false, false},
        {"commands split over the stream", bytes({IAC, DO, BINARY, IAC}), "", false, false, true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tn::TelnetClient s;
        s.start(true);
        take_queue(s);
        EXPECT_EQ(feed(s, c.from_server), "") << "negotiation carries no data";
        // An empty reply matters as much as a filled one: a repeated agreement, or a DONT for an
        // option that is already off, must bring no answer.
        EXPECT_EQ(take_queue(s), c.reply);
        EXPECT_EQ(s.settled(), c.settled);
        EXPECT_EQ(s.local(COMPORT), c.com_port);
        EXPECT_EQ(s.local(BINARY), c.local_binary);
        EXPECT_EQ(s.remote(BINARY), c.remote_binary);
    }
}

// Without start(true) the session treats COMPORT like an option it does not know and answers DO
// with WONT.
TEST(TelnetNegotiation, ComPortOfferedToARawSessionIsRefused) {
    tn::TelnetClient s;
    s.start(false);
    take_queue(s);
    feed(s, bytes({IAC, DO, COMPORT}));
    EXPECT_EQ(take_queue(s), bytes({IAC, WONT, COMPORT}));
    EXPECT_FALSE(s.local(COMPORT));
}

TEST(TelnetData, ReceivedBytesDecode) {
    // In the unterminated row, 107, 1 and the IAC IAC pair are content of the subnegotiation. The
    // next IAC is followed by WILL, neither SE nor IAC, so the subnegotiation ends there, WILL SGA
    // is carried out as a command and only 'q' is data. In the row with 300 bytes the excess is
    // dropped, but the closing IAC SE must still be recognised, or 'w' would be swallowed.
    const struct {
        const char* what;
        bool binary;
        std::string from_server;
        std::string data;
    } cases[] = {
        {"plain", true, "abc\x03", "abc\x03"},
        {"escaped IAC", true, bytes({'a', IAC, IAC, 'b'}), bytes({'a', 0xFF, 'b'})},
        {"IAC pairs in a row", true, bytes({IAC, IAC, IAC, IAC}), bytes({0xFF, 0xFF})},
        {"one-byte commands dropped", true, bytes({'a', IAC, tn::kNop, 'b', IAC, 249, 'c'}), "abc"},
        {"negotiation inside data", true, bytes({'x', IAC, WILL, SGA, 'y'}), "xy"},
        {"line state notice inside data", true,
         bytes({'1', IAC, SB, COMPORT, 106, 0x60, IAC, SE, '2'}), "12"},
        {"subnegotiation holding IAC", true, bytes({IAC, SB, COMPORT, 107, IAC, IAC, IAC, SE, 'z'}),
         "z"},
        {"unterminated subnegotiation ended by a command", true,
         bytes({IAC, SB, COMPORT, 107, 1, IAC, IAC, IAC, WILL, SGA, 'q'}), "q"},
        {"subnegotiation longer than its buffer", true,
         bytes({IAC, SB, COMPORT, 106}) + std::string(300, 'n') + bytes({IAC, SE, 'w'}), "w"},
        {"binary: CR NUL kept", true, bytes({'\r', 0, '\r', '\n'}), bytes({'\r', 0, '\r', '\n'})},
        {"text mode: CR NUL is CR", false, bytes({'a', '\r', 0, 'b', '\r', '\n'}),
         bytes({'a', '\r', 'b', '\r', '\n'})},
        {"text mode: NUL alone kept", false, bytes({0, 'a'}), bytes({0, 'a'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tn::TelnetClient s = agreed(c.binary);
        EXPECT_EQ(feed(s, c.from_server), c.data);
        // The same bytes one at a time: every state survives the end of a chunk.
        tn::TelnetClient t = agreed(c.binary);
        // Each call has room for one output byte only. In text mode the session must also remember
        // a CR from the previous call, so that a NUL arriving alone is dropped after it but kept
        // elsewhere.
        std::string data;
        for (const char b : c.from_server)
            data += feed(t, std::string_view(&b, 1));
        EXPECT_EQ(data, c.data);
    }
}

TEST(TelnetData, SentBytesEscape) {
    // The first literal is split after \x04 because a hex escape takes in all hex digits that
    // follow, and the digits 0011 would become part of it. In text mode a CR gets its NUL even
    // before a line feed: CR LF goes out as CR NUL LF.
    const struct {
        const char* what;
        bool binary;
        std::string data;
        std::string wire;
    } cases[] = {
        {"plain", true,
         "\x04"
         "0011sr\x02*RST\n\x03",
         "\x04"
         "0011sr\x02*RST\n\x03"},
        {"IAC doubled", true, bytes({'a', 0xFF, 'b'}), bytes({'a', IAC, IAC, 'b'})},
        {"check character 0xFF", true, bytes({0x03, 0xFF}), bytes({0x03, IAC, IAC})},
        {"binary: CR as it is", true, "\r\n", "\r\n"},
        {"text mode: CR NUL", false, bytes({'\r', 'x', '\r', '\n'}),
         bytes({'\r', 0, 'x', '\r', 0, '\n'})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(escape(agreed(c.binary), c.data), c.wire);
    }
}

TEST(TelnetData, EveryByteValueSurvivesEscapeAndDecode) {
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary);
        std::string all;
        for (int b = 0; b < 256; ++b)
            all.push_back(static_cast<char>(b));
        // Adds neighbours that the ascending run lacks. The run ends in 0xFF, so three of them
        // meet and become six IACs. In text mode CR NUL goes out as CR NUL NUL, of which the
        // decoder may drop only the first NUL.
        all += bytes({0xFF, 0xFF, '\r', 0, '\r', '\r'});
        // Both ends must be in the same mode: a binary receiver would keep the NULs that a text
        // mode sender adds.
        tn::TelnetClient sender = agreed(binary);
        tn::TelnetClient receiver = agreed(binary);
        EXPECT_EQ(feed(receiver, escape(sender, all)), all);
    }
}

// Whatever a server sends, the session stores no more data than bytes came, queues only whole
// replies, and after an IAC IAC of its own still tells data from commands.
TEST(TelnetData, ArbitraryStreamsKeepTheSessionSound) {
    // The seed is fixed so that a failing stream comes back on the next run.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> command(tn::kSe, tn::kIac);
    for (int round = 0; round < 200; ++round) {
        tn::TelnetClient s = agreed();
        std::string noise;
        for (int i = 0; i < 1000; ++i) {
            // Commands are frequent in the noise, so that every state is reached.
            noise.push_back(
                static_cast<char>(i % 3 == 0 ? IAC : (i % 3 == 1 ? command(random) : any(random))));
        }
        EXPECT_LE(feed(s, noise).size(), noise.size());
        // The queue is not emptied while the noise comes in, so the bound has to hold however many
        // replies the noise provokes.
        EXPECT_LE(s.queued().size(), tn::TelnetClient::kQueueSize);
        take_queue(s);
        // Ends whatever the noise left open, then plain data must come through.
        feed(s, bytes({IAC, SE, IAC, tn::kNop}));
        // The last noise byte, i = 999, is an IAC. If it still waits for its partner, the IAC fed
        // above completes the pair and SE counts as content, so it takes the IAC NOP after it to
        // bring the session back to plain data.
        EXPECT_EQ(feed(s, "data"), "data");
    }
}

TEST(TelnetData, EscapeStopsBeforeAPairThatDoesNotFit) {
    const tn::TelnetClient s = agreed();
    const std::uint8_t data[] = {'a', 0xFF, 'b'};
    std::uint8_t out[2] = {};
    std::size_t produced = 0;
    // 'a' fills one of the two places and the pair for 0xFF needs two, so escape() stops with one
    // byte consumed and one produced. The caller can go on from data[1]; half a pair is not
    // written.
    EXPECT_EQ(s.escape(data, 3, out, 2, &produced), 1u);
    EXPECT_EQ(produced, 1u);
    // A send cut inside the pair must finish the pair first.
    const std::uint8_t wire[] = {'a', IAC, IAC, 'b'};
    // The last argument is the number of wire bytes already sent, and the result is the count that
    // has to be sent before anything else may follow. After one byte nothing is open; after two
    // the cut lies between the IACs, so the third must go too. After three the last byte sent is
    // again an IAC, but it closes its pair, so that byte alone does not decide the answer.
    EXPECT_EQ(s.pair_end(wire, 4, 1), 1u);
    EXPECT_EQ(s.pair_end(wire, 4, 2), 3u);
    EXPECT_EQ(s.pair_end(wire, 4, 3), 3u);
}

TEST(ComPort, CommandsOnTheWire) {
    // Rates travel as four bytes, highest first: 9600 is 0x2580, hence 0, 0, 0x25, 0x80. 0x1FF
    // ends in 0xFF, which is doubled inside a subnegotiation as it is in data. The other commands
    // carry a single byte; wide selects between the two forms.
    const struct {
        const char* what;
        ComPort code;
        std::uint32_t value;
        bool wide;
        std::string wire;
    } cases[] = {
        {"baud 9600", ComPort::kSetBaudRate, 9600, true,
         bytes({IAC, SB, COMPORT, 1, 0, 0, 0x25, 0x80, IAC, SE})},
        {"baud with an IAC byte", ComPort::kSetBaudRate, 0x1FF, true,
         bytes({IAC, SB, COMPORT, 1, 0, 0, 1, IAC, IAC, IAC, SE})},
        {"8 data bits", ComPort::kSetDataSize, 8, false, bytes({IAC, SB, COMPORT, 2, 8, IAC, SE})},
        {"no parity", ComPort::kSetParity, tn::kParityNone, false,
         bytes({IAC, SB, COMPORT, 3, 1, IAC, SE})},
        {"1 stop bit", ComPort::kSetStopSize, 1, false, bytes({IAC, SB, COMPORT, 4, 1, IAC, SE})},
        {"no flow control", ComPort::kSetControl, tn::kControlNone, false,
         bytes({IAC, SB, COMPORT, 5, 1, IAC, SE})},
        {"purge the server's input", ComPort::kPurgeData, tn::kPurgeReceived, false,
         bytes({IAC, SB, COMPORT, 12, 1, IAC, SE})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tn::TelnetClient s = agreed();
        if (c.wide) {
            s.command_u32(c.code, c.value);
        } else {
            s.command_u8(c.code, static_cast<std::uint8_t>(c.value));
        }
        EXPECT_EQ(take_queue(s), c.wire);
        // Sending a command does not count as an answer; only the server's reply does.
        EXPECT_FALSE(s.answered(c.code));
    }
}

TEST(ComPort, AnswersAreRecordedWithTheirValues) {
    tn::TelnetClient s = agreed();
    s.command_u32(ComPort::kSetBaudRate, 19200);
    s.command_u8(ComPort::kPurgeData, 1);
    take_queue(s);
    // The server answers with the command's code plus 100, so 101 belongs to the rate (1) and 112
    // below to the purge (12). 0x4B00 is 19200.
    EXPECT_EQ(feed(s, bytes({IAC, SB, COMPORT, 101, 0, 0, 0x4B, 0x00, IAC, SE})), "");
    EXPECT_TRUE(s.answered(ComPort::kSetBaudRate));
    EXPECT_EQ(s.answer(ComPort::kSetBaudRate), 19200u);
    // Answers are kept apart by command: the one for the rate must not pass for the purge, which
    // was sent as well.
    EXPECT_FALSE(s.answered(ComPort::kPurgeData));
    // An answer split over chunks, and one whose value holds an IAC byte.
    feed(s, bytes({IAC, SB, COMPORT}));
    feed(s, bytes({112, 1, IAC}));
    feed(s, bytes({SE}));
    EXPECT_TRUE(s.answered(ComPort::kPurgeData));
    feed(s, bytes({IAC, SB, COMPORT, 101, 0, 0, 1, IAC, IAC, IAC, SE}));
    // The doubled IAC counts once in the value, and a later answer replaces the recorded one even
    // without a new request.
    EXPECT_EQ(s.answer(ComPort::kSetBaudRate), 0x1FFu);
    // Asking again forgets the old answer.
    s.command_u32(ComPort::kSetBaudRate, 1200);
    // Otherwise a caller waiting for 1200 to be confirmed would take the answer to the earlier
    // rate for it.
    EXPECT_FALSE(s.answered(ComPort::kSetBaudRate));
}

// The bytes are a well-formed answer for 9600; they are ignored only because the server has not
// yet sent DO COMPORT.
TEST(ComPort, AnswersBeforeTheOptionIsAgreedAreIgnored) {
    tn::TelnetClient s;
    s.start(true);
    take_queue(s);
    feed(s, bytes({IAC, SB, COMPORT, 101, 0, 0, 0x25, 0x80, IAC, SE}));
    EXPECT_FALSE(s.answered(ComPort::kSetBaudRate));
}

// Code 100 with no content asks for our signature. The reply uses code 0, without the 100 that
// marks the server's side, followed by the name.
TEST(ComPort, SignatureRequestIsAnswered) {
    tn::TelnetClient s = agreed();
    feed(s, bytes({IAC, SB, COMPORT, 100, IAC, SE}));
    EXPECT_EQ(take_queue(s), bytes({IAC, SB, COMPORT, 0, 't', 'a', 'v', 'r', 'i', 'n', IAC, SE}));
}

TEST(TelnetQueue, AFloodOfRequestsIsBoundedAndKeepsWholeReplies) {
    // The 2000 requests name options 100 to 199, none of which the session supports, so refusing
    // each would take 6000 bytes.
    tn::TelnetClient s = agreed();
    std::string flood;
    for (int i = 0; i < 2000; ++i)
        flood += bytes({IAC, DO, 100 + i % 100});
    feed(s, flood);
    const std::string queue = take_queue(s);
    EXPECT_LE(queue.size(), tn::TelnetClient::kQueueSize);
    // Each refusal is three bytes, IAC WONT and the option, so a remainder would mean that a reply
    // was cut where the queue ran full. The server would then take the next bytes sent for the
    // rest of that command.
    EXPECT_EQ(queue.size() % 3, 0u);
}

}  // namespace
