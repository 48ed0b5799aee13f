// The network transport and the whole driver through Debian's ser2net on the loopback address:
// one raw TCP accepter and one Telnet RFC 2217 accepter, each in front of a pty. The first
// tests hold the pty's master themselves (bytes, rates, a killed server); the others put the
// simulated meter on the ptys and drive it with the seven functions.
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "loopback.h"
#include "ser2net.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace tavrin::test {
unsigned terminal_rate(int fd);  // pty_rate.cpp
}

namespace {

namespace serial = tavrin::serial;
namespace sim = tavrin::sim;
using tavrin::test::Clock;
using tavrin::test::seconds_since;
using tavrin::test::Ser2net;

constexpr int kPort = 2;
constexpr double kTimeout = 5.0;

std::string every_byte() {
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    return all;
}

int open_port(int baud = 9600) {
    return tavrin::test::open_serial_port(kPort, baud);
}

std::string read_bytes(std::size_t n) {
    return tavrin::test::read_serial_bytes(kPort, n);
}

// A pty whose master end the test plays; the slave stays open so that its settings can be
// read and the line outlives ser2net's closing it.
struct Pty {
    Pty() {
        char name[256];
        if (openpty(&master, &slave, name, nullptr, nullptr) == 0) path = name;
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        ::close(master);
        ::close(slave);
    }
    // Waits until ser2net has taken everything the master sent.
    void wait_taken() const {
        const auto start = Clock::now();
        int queued = 1;
        while (seconds_since(start) < 5.0 && ioctl(slave, FIONREAD, &queued) == 0 && queued > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and passed it on
    }
    int master = -1;
    int slave = -1;
    std::string path;
};

class Ser2netTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!Ser2net::available()) GTEST_SKIP() << "ser2net is not installed (Debian: ser2net)";
    }

    void TearDown() override {
        for (int id = 1; id < TAVRIN_MAX_INSTR; ++id)
            tavrin_close(id);
        serial::close(kPort);
        tavrin_serial_set_device(kPort, nullptr);
        if (server_) server_->stop();
    }

    void start(std::vector<Ser2net::Line> lines) {
        server_ = std::make_unique<Ser2net>(std::move(lines));
        ASSERT_TRUE(server_->start()) << server_->log();
    }

    // Points the port at accepter i.
    void use(std::size_t i) {
        ASSERT_EQ(tavrin_serial_set_device(kPort, server_->line(i).url().c_str()), 0);
    }

    std::unique_ptr<Ser2net> server_;
};

TEST_F(Ser2netTest, EveryByteValueCrossesBothWaysAndDiscardDropsWhatWaited) {
    Pty raw;
    Pty telnet;
    start({{false, raw.path}, {true, telnet.path}});
    const std::string all = every_byte();
    for (std::size_t i = 0; i < 2; ++i) {
        const Pty& pty = i == 0 ? raw : telnet;
        SCOPED_TRACE(server_->line(i).url());
        use(i);
        ASSERT_EQ(open_port(), 0);
        ASSERT_EQ(serial::set_timeout(kPort, kTimeout), 0);
        EXPECT_EQ(serial::write(kPort, all.data(), 256), 256);
        EXPECT_EQ(tavrin::test::read_some(pty.master, 256), all);
        ASSERT_EQ(::write(pty.master, all.data(), 256), 256);
        EXPECT_EQ(read_bytes(256), all);

        ASSERT_EQ(::write(pty.master, "junk", 4), 4);
        pty.wait_taken();
        EXPECT_EQ(serial::flush_input(kPort), 0);
        ASSERT_EQ(::write(pty.master, "k", 1), 1);
        EXPECT_EQ(serial::read_byte(kPort), 'k');
        serial::close(kPort);
    }
}

// Over RFC 2217 the server sets its line to each rate the driver asks for, free rates too;
// a raw accepter keeps the rate of its configuration.
TEST_F(Ser2netTest, RatesReachThePty) {
    Pty raw;
    Pty telnet;
    start({{false, raw.path}, {true, telnet.path}});
    use(1);
    for (const int baud : {19200, 1200, 7777, 14400, 9600, 2400}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(open_port(baud), 0);
        EXPECT_EQ(tavrin::test::terminal_rate(telnet.slave), static_cast<unsigned>(baud));
    }
    use(0);
    ASSERT_EQ(open_port(19200), 0);
    ASSERT_EQ(serial::set_timeout(kPort, kTimeout), 0);
    ASSERT_EQ(serial::write(kPort, "r", 1), 1);
    EXPECT_EQ(tavrin::test::read_some(raw.master, 1), "r");  // ser2net has the line open now
    EXPECT_EQ(tavrin::test::terminal_rate(raw.slave), 9600u);
}

// The device server dies while the host waits for an answer: a code well within the time-out,
// and once it is back the next open connects again.
TEST_F(Ser2netTest, KilledServerGivesConnectionLostAndTheNextOpenConnectsAgain) {
    Pty raw;
    Pty telnet;
    start({{false, raw.path}, {true, telnet.path}});
    for (std::size_t i = 0; i < 2; ++i) {
        const Pty& pty = i == 0 ? raw : telnet;
        SCOPED_TRACE(server_->line(i).url());
        use(i);
        ASSERT_EQ(open_port(), 0);
        ASSERT_EQ(serial::set_timeout(kPort, 30.0), 0);
        std::thread killer([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            server_->kill();
        });
        const auto start = Clock::now();
        EXPECT_LT(serial::read_byte(kPort), 0);
        killer.join();
        EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_CONNECTION_LOST);
        EXPECT_LT(seconds_since(start), 10.0);
        serial::write(kPort, "x", 1);
        EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_CONNECTION_LOST);

        // Nobody listens now: the open says so at once.
        EXPECT_EQ(open_port(), TAVRIN_SERIAL_REFUSED);
        ASSERT_TRUE(server_->restart()) << server_->log();
        ASSERT_EQ(open_port(), 0);
        ASSERT_EQ(serial::set_timeout(kPort, kTimeout), 0);
        ASSERT_EQ(::write(pty.master, "back", 4), 4);
        EXPECT_EQ(read_bytes(4), "back");
        serial::close(kPort);
    }
}

// The simulated meter behind each accepter; the parameter says which one the port uses.
class Ser2netMeter : public Ser2netTest, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        Ser2netTest::SetUp();
        if (IsSkipped()) return;
        sim::Options options;
        options.model.resistance = 0.012345;
        options.block_check = true;
        meter_ = std::make_unique<sim::Server>(options);
        meter_->start();
        other_ = std::make_unique<sim::Server>(options);
        other_->start();
        const bool telnet = GetParam();
        // Both kinds of accepter run; the one under test serves meter_.
        start({{telnet, meter_->path()}, {!telnet, other_->path()}});
        use(0);
    }

    void TearDown() override {
        Ser2netTest::TearDown();
        if (meter_) meter_->stop();
        if (other_) other_->stop();
    }

    int open(int baud = 9600, int reset = 1, double timeout = kTimeout) {
        return tavrin_init(kPort, baud, timeout, 1, 0, 0, reset, &id_);
    }

    std::vector<std::string> executed() {
        std::vector<std::string> texts;
        meter_->with_meter(0, [&](sim::Meter& m) { texts = m.executed(); });
        return texts;
    }

    std::uint64_t injected(sim::FaultKind kind) {
        return meter_->stats().faults[static_cast<std::size_t>(kind)];
    }

    std::unique_ptr<sim::Server> meter_;
    std::unique_ptr<sim::Server> other_;
    int id_ = -77;
};

TEST_P(Ser2netMeter, OpenWithResetMeasureAndPassScpiThrough) {
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(tavrin_meas_start(id_), 0);
    double value = -1.0;
    char unit[8] = "none";
    ASSERT_EQ(tavrin_meas_read(id_, &value, unit), 0);
    EXPECT_NEAR(value, 12.345, 1e-3);
    EXPECT_STREQ(unit, "mOHM");
    char answer[MAX_BYTE] = "";
    ASSERT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), 0);
    EXPECT_GT(std::string(answer).size(), 0u);
    ASSERT_EQ(tavrin_send_scpi(id_, const_cast<char*>(":SENS:RES:RANG 2OHM")), 0);
    ASSERT_EQ(tavrin_meas_stop(id_), 0);
    EXPECT_EQ(tavrin_close(id_), 0);
    const std::vector<std::string> expected{
        "*RST",   "INIT",  "STAT:OPER:COND?",     "STAT:QUES:COND?",
        "fetch?", "*IDN?", ":SENS:RES:RANG 2OHM", "ABORT"};
    EXPECT_EQ(executed(), expected);
}

// NAKs and damaged answers are repeated until they get through; every answer block carries a
// check character, and about one in 128 of them is 0xFF, which Telnet must escape.
TEST_P(Ser2netMeter, NakAndCorruptionAreRecoveredWithTheBlockCheck) {
    ASSERT_EQ(open(), 0);
    const struct {
        const char* what;
        sim::Fault sim::Faults::*fault;
        sim::FaultKind kind;
    } cases[] = {{"nak", &sim::Faults::nak, sim::FaultKind::kNak},
                 {"corrupt", &sim::Faults::corrupt, sim::FaultKind::kCorrupt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Faults faults;
        faults.*c.fault = {0.0, 3, 0};
        meter_->set_faults(faults);
        char answer[MAX_BYTE] = "";
        EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), 0);
        EXPECT_GT(std::string(answer).size(), 0u);
        EXPECT_EQ(injected(c.kind), 3u);
        meter_->set_faults({});
        meter_->reset_stats();
    }
    // Many values: check characters of every kind, 0xFF among them, cross the server.
    for (int i = 0; i < 64; ++i) {
        meter_->set_resistance(0.001 + 0.0001 * i);
        ASSERT_EQ(tavrin_meas_start(id_), 0);
        double value = 0;
        char unit[8] = "";
        ASSERT_EQ(tavrin_meas_read(id_, &value, unit), 0) << i;
    }
}

// The rate of tavrin_init reaches the meter's pty over RFC 2217; a raw accepter keeps its own.
TEST_P(Ser2netMeter, RateChangeReachesThePty) {
    const int pty = ::open(meter_->path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(pty, 0);
    for (const int baud : {19200, 1200, 4321}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(open(baud, 0), 0);
        char answer[MAX_BYTE] = "";
        ASSERT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), 0);
        EXPECT_EQ(tavrin::test::terminal_rate(pty),
                  GetParam() ? static_cast<unsigned>(baud) : 9600u);
    }
    ::close(pty);
}

// The device server dies while the meter is slow to answer: a driver code well within the
// time-out; once it is back, tavrin_init connects again and the meter answers.
TEST_P(Ser2netMeter, ServerKilledMidAnswerThenReconnect) {
    ASSERT_EQ(open(9600, 1, 30.0), 0);
    sim::Faults slow;
    slow.delay = {1.0, 0, 0};
    slow.delay_time = std::chrono::milliseconds(1500);
    meter_->set_faults(slow);
    std::thread killer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        server_->kill();
    });
    const auto start = Clock::now();
    char answer[MAX_BYTE] = "untouched";
    const int status = tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer);
    killer.join();
    EXPECT_TRUE(status == TAVRIN_ERR_READ || status == TAVRIN_ERR_WRITE) << status;
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_STREQ(answer, "untouched");
    EXPECT_EQ(tavrin_meas_start(id_), TAVRIN_ERR_WRITE) << "the connection stays lost";

    meter_->set_faults({});
    ASSERT_TRUE(server_->restart()) << server_->log();
    ASSERT_EQ(open(9600, 0), 0);
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), 0);
    EXPECT_GT(std::string(answer).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Schemes, Ser2netMeter, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "rfc2217" : "tcp");
                         });

}  // namespace
