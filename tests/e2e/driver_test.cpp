// The whole driver over the posix backend against the simulated meter on a pseudo-terminal.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace {

namespace sim = tavrin::sim;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 3;
// Generous: only the tests of time-outs themselves use short ones.
constexpr double kTimeout = 5.0;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class SimulatedMeter : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int id = 1; id < TAVRIN_MAX_INSTR; ++id)
            tavrin_close(id);
        if (server_) server_->stop();
        for (int port = tavrin::serial::kFirstPort; port <= tavrin::serial::kLastPort; ++port) {
            tavrin_serial_set_device(port, nullptr);
        }
    }

    void serve(const sim::Options& options) {
        server_ = std::make_unique<sim::Server>(options);
        server_->start();
        name_device();
    }

    void name_device() { ASSERT_EQ(tavrin_serial_set_device(kPort, server_->path().c_str()), 0); }

    // tavrin_init on the simulator's port; the ID lands in id_.
    int open(int group = 0, int device = 0, int reset = 1, int block_check = 1,
             double timeout = kTimeout, int baud = 9600) {
        // device is the user address: the arguments are in the function's order.
        // NOLINTNEXTLINE(readability-suspicious-call-argument)
        return tavrin_init(kPort, baud, timeout, block_check, group, device, reset, &id_);
    }

    std::vector<std::string> executed(std::size_t meter = 0) {
        std::vector<std::string> texts;
        server_->with_meter(meter, [&](sim::Meter& m) { texts = m.executed(); });
        return texts;
    }

    std::uint64_t injected(sim::FaultKind kind) {
        return server_->stats().faults[static_cast<std::size_t>(kind)];
    }

    std::unique_ptr<sim::Server> server_;
    int id_ = -77;
};

sim::Options one_meter(double ohms, int range = 0, bool unit_mark = true,
                       sim::Address address = {}) {
    sim::Options options;
    options.addresses = {address};
    options.model.resistance = ohms;
    options.model.range = range;
    options.model.unit_mark = unit_mark;
    return options;
}

struct MeasureCase {
    const char* name;
    double ohms;
    int range;  // 0: auto
    bool unit_mark;
    int block_check;
    int baud;  // the driver's line rate; the simulator paces its bytes at it when pace is set
    bool pace;
    double value;
    const char* unit;
};

void PrintTo(const MeasureCase& c, std::ostream* os) {
    *os << c.name;
}

class Measure : public SimulatedMeter, public ::testing::WithParamInterface<MeasureCase> {};

TEST_P(Measure, OpenStartReadStopClose) {
    const MeasureCase& c = GetParam();
    sim::Options options = one_meter(c.ohms, c.range, c.unit_mark, {2, 11});
    options.block_check = c.block_check == 1;
    options.baud = c.pace ? c.baud : 0;
    serve(options);

    ASSERT_EQ(open(2, 11, 1, c.block_check, kTimeout, c.baud), 0);
    EXPECT_EQ(id_, 1);
    ASSERT_EQ(tavrin_meas_start(id_), 0);
    double value = -1.0;
    char unit[8] = "none";
    ASSERT_EQ(tavrin_meas_read(id_, &value, unit), 0);
    EXPECT_NEAR(value, c.value, 1e-4 * std::fabs(c.value));
    EXPECT_STREQ(unit, c.unit);
    ASSERT_EQ(tavrin_meas_stop(id_), 0);
    EXPECT_EQ(tavrin_close(id_), 0);

    std::vector<std::string> expected{"*RST", "INIT", "STAT:OPER:COND?", "STAT:QUES:COND?",
                                      "fetch?"};
    if (!c.unit_mark) expected.push_back(":SENS:RES:RANG?");
    expected.push_back("ABORT");
    EXPECT_EQ(executed(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    RangesAndUnitModes, Measure,
    ::testing::Values(
        MeasureCase{"milliohm_marked", 0.012345, 0, true, 1, 9600, false, 12.345, "mOHM"},
        MeasureCase{"milliohm_unmarked", 0.012345, 0, false, 1, 9600, false, 12.345, "mOHM"},
        MeasureCase{"milliohm_unmarked_no_check", 0.15, 0, false, 0, 19200, false, 150, "mOHM"},
        MeasureCase{"ohm_fixed_range_marked", 3.3, 4, true, 0, 1200, false, 3.3, "OHM"},
        MeasureCase{"ohm_unmarked_free_rate", 150, 0, false, 1, 4321, false, 150, "OHM"},
        MeasureCase{"kilohm_marked_paced", 1234.5, 0, true, 1, 9600, true, 1.2345, "kOHM"},
        MeasureCase{"kilohm_unmarked_paced", 15000, 7, false, 1, 19200, true, 15, "kOHM"},
        MeasureCase{"kilohm_unmarked", 150000, 0, false, 0, 9600, false, 150, "kOHM"},
        MeasureCase{"ohm_in_kilohm_range", 0.5, 6, false, 1, 9600, false, 0.0005, "kOHM"}),
    [](const ::testing::TestParamInfo<MeasureCase>& info) { return std::string(info.param.name); });

TEST_F(SimulatedMeter, OpenWithoutResetSendsNothing) {
    serve(one_meter(1.0));
    ASSERT_EQ(open(0, 0, 0), 0);
    EXPECT_EQ(id_, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server_->stats().bytes_received, 0u);
    EXPECT_TRUE(executed().empty());
}

TEST_F(SimulatedMeter, ConditionsDecideBeforeTheValueIsFetched) {
    serve(one_meter(1.0, 1));  // 1 ohm in the 20 milliohm range: over range
    ASSERT_EQ(open(), 0);
    double value = -1.0;
    char unit[8] = "none";
    EXPECT_EQ(tavrin_meas_read(id_, &value, unit), TAVRIN_ERR_NOT_MEASURING);
    ASSERT_EQ(tavrin_meas_start(id_), 0);
    EXPECT_EQ(tavrin_meas_read(id_, &value, unit), TAVRIN_ERR_OVERRANGE);
    EXPECT_EQ(value, -1.0);
    EXPECT_STREQ(unit, "none");
    server_->set_range(0, 0);
    EXPECT_EQ(tavrin_meas_read(id_, &value, unit), 0);
    EXPECT_NEAR(value, 1.0, 1e-4);
    EXPECT_STREQ(unit, "OHM");
}

TEST_F(SimulatedMeter, UnitModeChangesBetweenReads) {
    serve(one_meter(0.05));
    ASSERT_EQ(open(), 0);
    ASSERT_EQ(tavrin_meas_start(id_), 0);
    for (const bool mark : {true, false, true}) {
        SCOPED_TRACE(mark);
        server_->set_unit_mark(mark);
        double value = 0.0;
        char unit[8] = "";
        ASSERT_EQ(tavrin_meas_read(id_, &value, unit), 0);
        EXPECT_NEAR(value, 50.0, 1e-3);
        EXPECT_STREQ(unit, "mOHM");
    }
}

TEST_F(SimulatedMeter, TwoMetersShareOnePty) {
    sim::Options options;
    options.addresses = {{1, 2}, {10, 15}};
    options.resistances = {0.01, 100.0};
    options.model.unit_mark = false;
    serve(options);

    int first = 0;
    int second = 0;
    ASSERT_EQ(open(1, 2), 0);
    first = id_;
    ASSERT_EQ(open(10, 15), 0);
    second = id_;
    EXPECT_NE(first, second);
    ASSERT_EQ(tavrin_meas_start(first), 0);
    ASSERT_EQ(tavrin_meas_start(second), 0);

    double value = 0.0;
    char unit[8] = "";
    ASSERT_EQ(tavrin_meas_read(first, &value, unit), 0);
    EXPECT_NEAR(value, 10.0, 1e-3);
    EXPECT_STREQ(unit, "mOHM");
    ASSERT_EQ(tavrin_meas_read(second, &value, unit), 0);
    EXPECT_NEAR(value, 100.0, 1e-3);
    EXPECT_STREQ(unit, "OHM");
    EXPECT_EQ(executed(0).front(), "*RST");
    EXPECT_EQ(executed(1).front(), "*RST");

    // Closing one closes the shared port under the other.
    EXPECT_EQ(tavrin_close(first), 0);
    EXPECT_EQ(tavrin_meas_read(second, &value, unit), TAVRIN_ERR_WRITE);
    ASSERT_EQ(open(10, 15, 0), 0);
    EXPECT_EQ(id_, second);
    EXPECT_EQ(tavrin_meas_read(second, &value, unit), 0);
}

struct FaultCase {
    const char* name;
    sim::Faults faults;
    sim::FaultKind kind;
    int status;
};

sim::Faults with(sim::Fault sim::Faults::*which, sim::Fault fault) {
    sim::Faults faults;
    faults.*which = fault;
    return faults;
}

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public SimulatedMeter, public ::testing::WithParamInterface<FaultCase> {};

// With the block check on, NAKs and damaged answers are repeated until they get through, up to
// the retry limit.
TEST_P(Faults, QueryWithBlockCheck) {
    const FaultCase& c = GetParam();
    serve(one_meter(1.0));
    ASSERT_EQ(open(), 0);
    server_->set_faults(c.faults);
    char answer[MAX_BYTE] = "untouched";
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), c.status);
    EXPECT_GT(injected(c.kind), 0u);
    if (c.status == 0) {
        EXPECT_GT(std::string(answer).size(), 0u);
        EXPECT_EQ(std::string(answer).find('\r'), std::string::npos);
    } else {
        EXPECT_STREQ(answer, "untouched");
    }
    // Once the line is clean again, the next exchange works.
    server_->set_faults({});
    EXPECT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Recovery, Faults,
    ::testing::Values(FaultCase{"nak_three", with(&sim::Faults::nak, {0.0, 3, 0}),
                                sim::FaultKind::kNak, 0},
                      FaultCase{"nak_always", with(&sim::Faults::nak, {1.0, 0, 0}),
                                sim::FaultKind::kNak, TAVRIN_ERR_RETRIES},
                      FaultCase{"corrupt_three", with(&sim::Faults::corrupt, {0.0, 3, 0}),
                                sim::FaultKind::kCorrupt, 0},
                      FaultCase{"corrupt_always", with(&sim::Faults::corrupt, {1.0, 0, 0}),
                                sim::FaultKind::kCorrupt, TAVRIN_ERR_RETRIES},
                      FaultCase{"refuse", with(&sim::Faults::refuse, {0.0, 1, 0}),
                                sim::FaultKind::kRefuse, TAVRIN_ERR_REFUSED}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

sim::Faults silent_for_good() {
    sim::Faults faults;
    faults.silent = {0.0, 1, 0};
    faults.silent_frames = 0;
    return faults;
}

TEST_F(SimulatedMeter, SilenceGives231WithinTheTimeout) {
    constexpr double kShort = 0.3;
    serve(one_meter(1.0));
    ASSERT_EQ(open(0, 0, 0, 1, kShort), 0);
    server_->set_faults(silent_for_good());
    double value = 0.0;
    char unit[8] = "";
    const auto start = Clock::now();
    EXPECT_EQ(tavrin_meas_read(id_, &value, unit), TAVRIN_ERR_READ);
    const double waited = seconds_since(start);
    EXPECT_GE(waited, kShort * 0.95);
    EXPECT_LT(waited, kShort + 3.0);
}

TEST_F(SimulatedMeter, ResetOfASilentMeterFailsAndTheSlotIsReusedLater) {
    serve(one_meter(1.0, 0, true, {4, 5}));
    server_->set_faults(silent_for_good());
    const auto start = Clock::now();
    EXPECT_EQ(open(4, 5, 1, 1, 0.3), TAVRIN_ERR_READ);
    EXPECT_LT(seconds_since(start), 0.3 + 3.0);
    EXPECT_EQ(id_, -77) << "no ID handed out";

    server_->set_faults({});
    ASSERT_EQ(open(4, 5, 1), 0);
    EXPECT_EQ(id_, 1);
}

// The meter's side of the line goes away in the middle of an answer block, as when a USB
// adapter is pulled: the driver reports a code within its time-out and opens again afterwards.
TEST_F(SimulatedMeter, LineClosingMidAnswerGivesACodeAndALaterOpenWorks) {
    serve(one_meter(1.0));
    ASSERT_EQ(open(0, 0, 0, 1, 20.0), 0);
    server_->hangup_mid_answer();
    char answer[MAX_BYTE] = "untouched";
    const auto start = Clock::now();
    const int status = tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer);
    EXPECT_LT(seconds_since(start), 10.0) << "a vanished device must not run out the time-out";
    EXPECT_EQ(status, TAVRIN_ERR_READ);
    EXPECT_STREQ(answer, "untouched");
    EXPECT_EQ(tavrin_send_scpi(id_, const_cast<char*>("INIT")), TAVRIN_ERR_WRITE);
    EXPECT_LT(seconds_since(start), 10.0);

    server_->stop();
    server_->start();  // a new pty, perhaps under the old number
    name_device();
    const int first = id_;
    ASSERT_EQ(open(0, 0, 1), 0);
    EXPECT_EQ(id_, first);
    ASSERT_EQ(tavrin_receive_scpi(id_, const_cast<char*>("*IDN?"), answer), 0);
}

TEST_F(SimulatedMeter, DevicesThatAreNoMeterLineGiveTheirCodes) {
    char file[] = "/tmp/tavrin-e2e-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        const char* device;
        int status;
    } cases[] = {
        {"/nonexistent-tavrin/ttyUSB0", TAVRIN_SERIAL_NO_DEVICE},
        {file, TAVRIN_SERIAL_NOT_A_TTY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(tavrin_serial_set_device(kPort, c.device), 0);
        EXPECT_EQ(open(0, 0, 0), c.status);
        EXPECT_EQ(id_, -77);
        EXPECT_EQ(tavrin_close(1), TAVRIN_ERR_NOT_OPEN) << "the slot is free again";
    }
    ::unlink(file);
}

TEST_F(SimulatedMeter, EnvironmentNamesThePort) {
    serve(one_meter(0.012345));
    ASSERT_EQ(tavrin_serial_set_device(kPort, nullptr), 0);
    ASSERT_EQ(setenv("TAVRIN_COM3", server_->path().c_str(), 1), 0);
    const int status = open();
    unsetenv("TAVRIN_COM3");
    ASSERT_EQ(status, 0);
    EXPECT_EQ(executed(), std::vector<std::string>{"*RST"});
}

}  // namespace
