// What every backend of the serial layer does alike, driven through the serial operations over
// each kind of line: a pseudo-terminal (posix backend), raw TCP and Telnet with the COM Port
// option (network transport) to a server the test plays. What only one backend does is tested
// in its own file: tests/serial/posix_test.cpp, tests/network/transport_test.cpp.
#include <sys/time.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "far_end.h"
#include "gtest/gtest.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace {

namespace serial = tavrin::serial;
using tavrin::test::Clock;
using tavrin::test::FarEnd;
using tavrin::test::seconds_since;

// Each test works one port from both ends: it calls the serial operations as the host and a FarEnd
// as the meter, then compares what the two saw. SetUp makes the line and gives its device name to
// the port, the test body opens it, and TearDown undoes both. Most checks come in pairs, a call's
// result and then last_error, which has to be read before the next serial call replaces it.
constexpr int kPort = 1;

struct Backend {
    const char* name;
    std::unique_ptr<FarEnd> (*make)();
    // Passed to serial::write as an int, so it must stay below 2^31; the largest used here, 64U <<
    // 20, is 67,108,864.
    std::size_t more_than_the_line_holds;  // bytes that fill every queue between host and meter
};

// gtest finds this by argument-dependent lookup, so it has to stay in Backend's namespace; without
// it a failing test would show the struct as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) {
    *os << b.name;
}

class Contract : public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override {
        line_ = GetParam().make();
        ASSERT_FALSE(line_->device().empty()) << "the line could not be made";
        ASSERT_EQ(tavrin_serial_set_device(kPort, line_->device().c_str()), 0);
    }

    // Runs after a failed ASSERT too, so no open port or device name is carried into the next
    // test. The port is closed while the far end still exists.
    void TearDown() override {
        serial::close(kPort);
        tavrin_serial_set_device(kPort, nullptr);
        line_.reset();
    }

    int open_port(int baud = 9600) const {
        serial::open_config(kPort, "", baud, 0, 8, 1, 512, 512);
        const int code = serial::last_error();
        // A TCP connect can succeed while the connection still waits to be accepted. Until the
        // server's thread takes it up, send has no socket to write to, and accepting clears what
        // was received. On a pty this does nothing.
        if (code == 0) line_->settle();
        return code;
    }

    std::unique_ptr<FarEnd> line_;
};

TEST_P(Contract, EveryByteValueCrossesUnchangedBothWays) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));

    EXPECT_EQ(serial::write(kPort, all.data(), static_cast<int>(all.size())), 256);
    EXPECT_EQ(serial::last_error(), 0);
    EXPECT_EQ(line_->received(all.size()), all);

    line_->send(all);
    std::string back;
    for (int i = 0; i < 256; ++i) {
        const int byte = serial::read_byte(kPort);
        // Checked for each byte because the cast to char makes a failure's -1 and the byte 255
        // look alike. Stopping at the first failure also keeps a dead line from costing 256 waits
        // of 5 s.
        ASSERT_EQ(serial::last_error(), 0) << "byte " << i;
        back.push_back(static_cast<char>(byte));
    }
    EXPECT_EQ(back, all);
    EXPECT_EQ(serial::write_byte(kPort, ACK), ACK);
    EXPECT_EQ(line_->received(1), std::string(1, ACK));
}

TEST_P(Contract, SettingsOutsideWhatALineCanDoAreRefused) {
    // Each of the three calls spoils one setting and keeps the others valid: rate 0, then 9 data
    // bits, then parity 3.
    EXPECT_EQ(serial::open_config(kPort, "", 0, 0, 8, 1, 512, 512), TAVRIN_SERIAL_SETTINGS);
    EXPECT_EQ(serial::open_config(kPort, "", 9600, 0, 9, 1, 512, 512), TAVRIN_SERIAL_SETTINGS);
    EXPECT_EQ(serial::open_config(kPort, "", 9600, 3, 8, 1, 512, 512), TAVRIN_SERIAL_SETTINGS);
    // Nothing stays open after a refused open.
    EXPECT_EQ(serial::flush_input(kPort), TAVRIN_SERIAL_NOT_OPEN);
}

TEST_P(Contract, ReadTermStopsAtTerminatorOrCountAcrossPieces) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    char buffer[16] = {};

    // The answer arrives in two pieces, the second after the read has started waiting.
    line_->send(
        "\x02"
        "ab");
    std::thread late([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The literal is split because a hex escape takes in every hex digit after it: "\x03ef"
        // would be read as one escape, not ETX, 'e', 'f'.
        line_->send(
            "cd\x03"
            "ef");
    });
    EXPECT_EQ(serial::read_byte(kPort), STX);
    EXPECT_EQ(serial::read_term(kPort, buffer, 16, ETX), 4);
    // No ASSERT may stand between the thread's start and this join: its early return would destroy
    // a joinable thread, which ends the program.
    late.join();
    EXPECT_EQ(serial::last_error(), 0);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(buffer[4], '\0') << "no terminator or NUL stored";

    // The count ends the read; the rest stays for the next one.
    line_->send("ghijk\x03");
    // The first read consumed ETX but left "ef", so the queue holds "efghijk" and ETX: four bytes
    // give "efgh", and the next read gets "ijk".
    EXPECT_EQ(serial::read_term(kPort, buffer, 4, ETX), 4);
    EXPECT_EQ(std::string(buffer, 4), "efgh");
    EXPECT_EQ(serial::read_term(kPort, buffer, 16, ETX), 3);
    EXPECT_EQ(std::string(buffer, 3), "ijk");
}

TEST_P(Contract, ReadTermTimesOutWithWhatArrived) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.2), 0);
    char buffer[16] = {};
    line_->send("xyz");
    const auto start = Clock::now();
    // A timed-out read still returns the number of bytes it stored, so only last_error tells it
    // from a complete one.
    EXPECT_EQ(serial::read_term(kPort, buffer, 16, ETX), 3);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST_P(Contract, SilentLineTimesOut) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.2), 0);
    const auto start = Clock::now();
    EXPECT_LT(serial::read_byte(kPort), 0);
    const double waited = seconds_since(start);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
    // The lower bound allows 10 ms of clock tolerance; the upper one is loose so that a busy
    // machine does not fail the test.
    EXPECT_GE(waited, 0.19);
    EXPECT_LT(waited, 5.0);
}

// An empty handler is needed because a signal set to SIG_IGN would not interrupt a system call at
// all.
void ignore_signal(int /*signal*/) {}

// A signal that interrupts the wait must neither end it early nor turn it into a failure.
TEST_P(Contract, SignalsDuringTheWaitDoNotShortenIt) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.3), 0);
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: the wait sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // First after 10 ms, then every 10 ms, so the 0.3 s wait meets about 30 signals.
    itimerval every_10ms{{0, 10'000}, {0, 10'000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);

    const auto start = Clock::now();
    const int result = serial::read_byte(kPort);
    const int error = serial::last_error();
    const double waited = seconds_since(start);

    // The timer stops before the old handler returns, since SIGALRM's default action ends the
    // process.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_LT(result, 0);
    EXPECT_EQ(error, TAVRIN_SERIAL_TIMEOUT);
    EXPECT_GE(waited, 0.29);
    EXPECT_LT(waited, 5.0);
}

TEST_P(Contract, TimeoutZeroTakesWhatIsThereAndNeverWaits) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.0), 0);

    auto start = Clock::now();
    EXPECT_LT(serial::read_byte(kPort), 0);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_LT(seconds_since(start), 1.0);

    line_->send("pq");
    // With a zero timeout, a byte still on its way would count as a timeout.
    line_->wait_arrived(2);
    EXPECT_EQ(serial::read_byte(kPort), 'p');
    EXPECT_EQ(serial::read_byte(kPort), 'q');
    EXPECT_EQ(serial::last_error(), 0);

    // Writing what fits in the line's queue needs no waiting either.
    EXPECT_EQ(serial::write(kPort, "hello", 5), 5);
    EXPECT_EQ(serial::last_error(), 0);
    EXPECT_EQ(line_->received(5), "hello");
}

TEST_P(Contract, WriteToALineThatTakesNothingTimesOut) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 0.2), 0);
    // Comes after the open because the Telnet far end must still answer the negotiation. A pty
    // needs no switch: its master is read only inside received.
    line_->stop_taking();
    const std::string lots(GetParam().more_than_the_line_holds, 'x');
    const auto start = Clock::now();
    // The result is not checked, as how much gets through depends on the kernel's queues.
    serial::write(kPort, lots.data(), static_cast<int>(lots.size()));
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_TIMEOUT);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST_P(Contract, FlushDropsQueuedAndBufferedBytes) {
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);

    line_->send("abc");
    EXPECT_EQ(serial::read_byte(kPort), 'a');  // "bc" now waits in the layer's buffer
    line_->send("junk");
    line_->wait_arrived(4);  // and "junk" in the kernel's queue
    EXPECT_EQ(serial::flush_input(kPort), 0);
    line_->send("z");
    // Had either queue survived the flush, this would read 'b' or 'j'.
    EXPECT_EQ(serial::read_byte(kPort), 'z');
}

TEST_P(Contract, CloseIsIdempotentAndThePortOpensAgain) {
    ASSERT_EQ(open_port(), 0);
    EXPECT_EQ(serial::close(kPort), 0);
    serial::close(kPort);
    EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_NOT_OPEN);
    // Settling matters again here: the far end must have swapped the old connection for the new
    // one before "r" is sent.
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    line_->send("r");
    EXPECT_EQ(serial::read_byte(kPort), 'r');
}

std::unique_ptr<FarEnd> pty() {
    return std::make_unique<tavrin::test::PtyFarEnd>();
}
std::unique_ptr<FarEnd> tcp() {
    return std::make_unique<tavrin::test::LoopbackFarEnd>(false);
}
std::unique_ptr<FarEnd> rfc2217() {
    return std::make_unique<tavrin::test::LoopbackFarEnd>(true);
}

INSTANTIATE_TEST_SUITE_P(Backends, Contract,
                         ::testing::Values(Backend{"pty", pty, 1U << 20},
                                           Backend{"tcp", tcp, 64U << 20},
                                           Backend{"rfc2217", rfc2217, 64U << 20}),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                             // Becomes the end of the test's name, as in
                             // Backends/Contract.SilentLineTimesOut/pty, so names must be unique
                             // and hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
