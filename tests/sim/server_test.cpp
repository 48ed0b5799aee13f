// The server over a real pseudo-terminal and over a socketpair, driven with plain POSIX calls.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "tavrin_sim.h"
#include "wire.h"

namespace tavrin::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace wire = tavrin::test::wire;
using wire::block;
using wire::kAck;
using wire::kEot;
using wire::message_frame;
using wire::poll_frame;

constexpr Address kMe{1, 2};
// An upper limit, not a delay: a read returns as soon as its bytes are there, so a large value
// costs time only when something fails.
constexpr auto kGenerous = 5s;

// Reads until `count` bytes have come, the line ends or the time-out passes.
struct ReadResult {
    std::string bytes;
    bool ended = false;  // EOF, EIO or hang-up
};

// The result may be shorter than count. The ended flag tells a closed line from a time-out, which
// leaves it false.
ReadResult read_bytes(int fd, std::size_t count, std::chrono::milliseconds timeout = kGenerous) {
    ReadResult r;
    const auto deadline = Clock::now() + timeout;
    while (r.bytes.size() < count) {
        // The time left is worked out anew in each round, so bytes that trickle in cannot stretch
        // the total wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        // Takes no more than is still wanted, so bytes that follow, such as a block right after an
        // ACK, stay for the next call.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - r.bytes.size()));
        if (n > 0) {
            r.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            r.ended = true;
            break;
        }
    }
    return r;
}

// A failed ASSERT returns from this helper alone, so the calling test goes on. It needs a void
// function for the same reason.
void write_all(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

Options meter_options() {
    Options opts;
    opts.addresses = {kMe};
    opts.resistances = {150.0};
    return opts;
}

// A started server and the host's end of its pty, opened as a program would open it.
class PtyServer : public ::testing::Test {
  protected:
    void SetUp() override { open_host(); }
    // A test that closes host_ itself has to reopen it or set it to -1, or the descriptor would be
    // closed twice. stop also runs after tests in which the server has already ended.
    void TearDown() override {
        if (host_ >= 0) ::close(host_);
        server_.stop();
    }
    // Kept apart from SetUp so that a test can start the server again after a hang-up. The path is
    // read after start, since that is when the pty exists.
    void open_host() {
        server_.start();
        ASSERT_FALSE(server_.path().empty());
        host_ = ::open(server_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host_, 0) << errno;
        termios tio{};
        ASSERT_EQ(tcgetattr(host_, &tio), 0);
        // Without raw mode the terminal would take ETX as an interrupt and EOT as end of file, and
        // would echo answers back to the server.
        cfmakeraw(&tio);
        ASSERT_EQ(tcsetattr(host_, TCSANOW, &tio), 0);
    }
    // One query: select, poll, ACK; returns the answer text as the driver would read it.
    std::string query(const std::string& text) const {
        write_all(host_, message_frame(kMe, text));
        EXPECT_EQ(read_bytes(host_, 1).bytes, kAck);
        write_all(host_, poll_frame(kMe));
        std::string b;
        // The length of the answer is not known ahead, so bytes are read singly until the last but
        // one is ETX, which means the check byte after it has come too. An empty read is a
        // time-out or a closed line.
        for (;;) {
            const ReadResult r = read_bytes(host_, 1);
            if (r.bytes.empty()) break;
            b += r.bytes;
            if (b.size() >= 2 && b[b.size() - 2] == '\x03') break;
        }
        // The ACK ends the exchange, and the EOT that answers it must be read here, or the next
        // query would find it in place of its own ACK.
        write_all(host_, kAck);
        EXPECT_EQ(read_bytes(host_, 1).bytes, kEot);
        // Drops the leading byte, the ETX and the check byte: "150.000OHM\r\n" is 12 characters in
        // a block of 15, so substr(1, 12) remains.
        return b.size() >= 3 ? b.substr(1, b.size() - 3) : std::string();
    }

    // Must be declared before server_, which is built from it, since members are initialised in
    // the order of declaration.
    Options opts_ = meter_options();
    Server server_{opts_};
    int host_ = -1;
};

TEST_F(PtyServer, AnswersAFrameAndAPoll) {
    write_all(host_, message_frame(kMe, "FETC?"));
    EXPECT_EQ(read_bytes(host_, 1).bytes, kAck);
    write_all(host_, poll_frame(kMe));
    const std::string want = block("150.000OHM\r\n");
    EXPECT_EQ(read_bytes(host_, want.size()).bytes, want);
    write_all(host_, kAck);
    EXPECT_EQ(read_bytes(host_, 1).bytes, kEot);
    const Stats s = server_.stats();
    // Received are the two frames and the host's closing ACK. Sent are one ACK, the block and one
    // EOT.
    EXPECT_EQ(s.bytes_received, message_frame(kMe, "FETC?").size() + poll_frame(kMe).size() + 1);
    EXPECT_EQ(s.bytes_sent, 1 + want.size() + 1);
}

TEST_F(PtyServer, OtherAddressGetsNothing) {
    write_all(host_, message_frame({3, 3}, "INIT"));
    // Silence can be shown only by waiting out the whole time, hence 300 ms instead of the 5 s
    // default.
    EXPECT_EQ(read_bytes(host_, 1, 300ms).bytes, "");
}

TEST_F(PtyServer, ChangesAtRunTime) {
    EXPECT_EQ(query("FETC?"), "150.000OHM\r\n");
    server_.set_resistance(0.05);
    // The leading M stands for milli: 0.05 ohm is 50 milliohms. With the unit mark off, the same
    // value comes in plain ohms with an exponent.
    EXPECT_EQ(query("FETC?"), "50.000MOHM\r\n");
    server_.set_unit_mark(false);
    EXPECT_EQ(query("FETC?"), "5.000000E-02\r\n");
    server_.set_range(3);
    // The range answer keeps its unit although the unit mark is off by now.
    EXPECT_EQ(query(":SENS:RES:RANG?"), "2OHM\r\n");
    Faults f;
    // One refusal only. The frame is then answered with EOT where an ACK would normally come, and
    // the statistics count it under its fault kind.
    f.refuse.count = 1;
    server_.set_faults(f);
    write_all(host_, message_frame(kMe, "INIT"));
    EXPECT_EQ(read_bytes(host_, 1).bytes, kEot);
    EXPECT_EQ(server_.stats().faults[static_cast<std::size_t>(FaultKind::kRefuse)], 1u);
}

TEST_F(PtyServer, ClientMayCloseAndComeBack) {
    ::close(host_);
    // The new descriptor goes into host_, so query uses it and TearDown closes it.
    host_ = ::open(server_.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host_, 0);
    termios tio{};
    tcgetattr(host_, &tio);
    cfmakeraw(&tio);
    tcsetattr(host_, TCSANOW, &tio);
    EXPECT_EQ(query("STAT:OPER:COND?"), "0\r\n");
}

// The device vanishes in the middle of an answer: the host sees part of the block and then the
// end of the line, without hanging.
TEST_F(PtyServer, HangupMidAnswer) {
    // Set before the query, yet the ACK still comes: the hang-up strikes while the block is being
    // sent.
    server_.hangup_mid_answer();
    write_all(host_, message_frame(kMe, "FETC?"));
    EXPECT_EQ(read_bytes(host_, 1).bytes, kAck);
    write_all(host_, poll_frame(kMe));
    const std::string full = block("150.000OHM\r\n");
    const ReadResult r = read_bytes(host_, full.size());
    // Half is rounded down: of 15 bytes 7 arrive, the leading byte and "150.00".
    EXPECT_EQ(r.bytes, full.substr(0, full.size() / 2));
    EXPECT_TRUE(r.ended);
    // The host can see the line end a little before the server reports that it has stopped, so
    // this is polled rather than checked once.
    const auto deadline = Clock::now() + kGenerous;
    while (server_.running() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(server_.running());
    // A new start serves a new pty.
    ::close(host_);
    // If opening again fails early, TearDown must not close the old descriptor number a second
    // time.
    host_ = -1;
    open_host();
    // A full answer shows that the hang-up was used up and does not carry over to the new start.
    EXPECT_EQ(query("FETC?"), "150.000OHM\r\n");
}

TEST_F(PtyServer, CloseLineEndsTheDevice) {
    server_.close_line();
    // No polling here, unlike after a hang-up: the server must have stopped by the time close_line
    // returns.
    EXPECT_FALSE(server_.running());
    const ReadResult r = read_bytes(host_, 1);
    EXPECT_TRUE(r.ended);
}

TEST(PtyServerLink, SymlinkFollowsThePty) {
    Options opts = meter_options();
    // The process id keeps test programs that run at the same time from sharing one link.
    const auto link =
        std::filesystem::temp_directory_path() / ("tavrin-sim-test-" + std::to_string(::getpid()));
    opts.link = link.string();
    Server server(opts);
    server.start();
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), server.path());
    server.stop();
    // is_symlink looks at the link itself, so a link left dangling after stop would still be
    // found.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
}

// Each byte takes its wire time both ways: a query at 1200 baud cannot be over sooner than
// the wire time of all its bytes. Only the lower bound is checked; a loaded machine is slower.
TEST(PacedServer, TakesAtLeastTheWireTime) {
    Options opts = meter_options();
    opts.baud = 1200;
    Server server(opts);
    server.start();
    const int host = ::open(server.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    termios tio{};
    tcgetattr(host, &tio);
    cfmakeraw(&tio);
    tcsetattr(host, TCSANOW, &tio);
    const std::string frame = message_frame(kMe, "FETC?");
    const std::string want = block("150.000OHM\r\n");
    const auto t0 = Clock::now();
    write_all(host, frame);
    EXPECT_EQ(read_bytes(host, 1).bytes, kAck);
    write_all(host, poll_frame(kMe));
    EXPECT_EQ(read_bytes(host, want.size(), 10s).bytes, want);
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::size_t bytes = frame.size() + 1 + poll_frame(kMe).size() + want.size();
    // A byte is counted as 10 bits, so 1200 baud carries 120 bytes a second and the 15-byte block
    // alone needs 0.125 s. The factor 0.99 leaves 1 % of slack.
    EXPECT_GE(elapsed, 0.99 * bytes * 10.0 / 1200);
    const Stats s = server.stats();
    EXPECT_DOUBLE_EQ(s.wire_seconds_received, 10.0 * s.bytes_received / 1200);
    EXPECT_DOUBLE_EQ(s.wire_seconds_sent, 10.0 * s.bytes_sent / 1200);
    ::close(host);
}

TEST(FdServer, ServesASocketAndEndsWithThePeer) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Options opts = meter_options();
    // The queries go to the second address, so the server has to look beyond the first meter in
    // its list.
    opts.addresses = {kMe, {0, 0}};
    Server server(opts, sv[1]);
    server.start();
    // Given a descriptor, the server opens no pty and so has no path to report.
    EXPECT_EQ(server.path(), "");
    write_all(sv[0], message_frame({0, 0}, "*IDN?") + poll_frame({0, 0}));
    const std::string want = kAck + block("TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8\r\n");
    EXPECT_EQ(read_bytes(sv[0], want.size()).bytes, want);
    ::close(sv[0]);
    // Closing the test's end is the only signal to stop here. The server notices it in its own
    // time, hence the wait.
    const auto deadline = Clock::now() + kGenerous;
    while (server.running() && Clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(server.running());
}

TEST(FdServer, LogsTheDialogue) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Server server(meter_options(), sv[1]);
    std::vector<std::string> lines;
    std::mutex mu;
    // The callback holds references to lines and mu, and both are destroyed before server, so
    // logging must be over by then; the stop below sees to that. The text is copied, since a
    // string_view does not own it.
    server.set_log([&](std::string_view l) {
        std::lock_guard lock(mu);
        lines.emplace_back(l);
    });
    server.start();
    write_all(sv[0], poll_frame(kMe));
    // A poll with no query before it has nothing to fetch and is answered with EOT.
    EXPECT_EQ(read_bytes(sv[0], 1).bytes, kEot);
    // Stopping first makes sure the line for the sent EOT is logged, as the host may read that
    // byte before the log has it.
    server.stop();
    std::lock_guard lock(mu);
    ASSERT_EQ(lines.size(), 2u);
    // Each address digit is sent twice, so address 1:2 appears as 1 1 2 2. The search is for a
    // part of the line, which leaves room for other text around it.
    EXPECT_NE(lines[0].find("> 04 EOT 31 '1' 31 '1' 32 '2' 32 '2' 70 'p' 6F 'o' 05 ENQ"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("< 04 EOT"), std::string::npos) << lines[1];
    ::close(sv[0]);
}

TEST(Describe, NamesControlCharacters) {
    // The literal is split because a hex escape takes in every hex digit after it, so "\x041"
    // would be a single escape. The four bytes show a named control, a quoted printable and, for
    // B5, the bare number.
    EXPECT_EQ(describe_bytes(">", std::string("\x04"
                                              "1\x15\xB5",
                                              4)),
              "> 04 EOT 31 '1' 15 NAK B5");
}

}  // namespace
}  // namespace tavrin::sim
