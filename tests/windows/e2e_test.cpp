// tavrin.dll under Wine against simulated meters on the Linux side. e2e.sh starts one simulator
// per COM port before this program runs; the lines it serves:
//   COM1  block check, unit marks:     1:2 at 0.012345 ohm, 3:4 at 1234.5 ohm
//   COM2  block check, no unit marks:  1:1 at 0.012345 ohm, 2:2 at 5.5 ohm, 3:3 at 150 kohm
//   COM3  block check, the first two good text frames NAKed and the first two answer blocks
//         corrupted:                   1:2 at 12.5 ohm
//   COM4  no block check:              1:2 at 0.15 ohm
//   COM5  every text frame NAKed:      1:2
//   COM6  every text frame refused:    1:2
//   COM7  1:2 at 2.5 ohm, hangs up in the middle of its first answer block and ends; a new
//         simulator then serves the same COM link on a new pty
#include <gtest/gtest.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "host_dll.h"
#include "tavrin.h"

namespace {

constexpr double kTimeout = 2.0;
constexpr int kBaud = 9600;

class WineMeter : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(host::load_problem(), "");
        d_ = &host::driver();
    }

    // Opens the meter and starts measuring; the ID, or 0 after a failed assertion.
    int open(int port, int group, int device, int reset = 0, int check = 1) {
        int id = 0;
        const int rc = d_->init(port, kBaud, kTimeout, check, group, device, reset, &id);
        EXPECT_EQ(rc, TAVRIN_OK) << "COM" << port << " " << group << ":" << device;
        return rc == TAVRIN_OK ? id : 0;
    }

    std::string query(int id, const char* text, int expected = TAVRIN_OK) {
        std::array<char, MAX_BYTE> message{};
        std::array<char, MAX_BYTE> answer{};
        std::strncpy(message.data(), text, message.size() - 1);
        EXPECT_EQ(d_->receive_scpi(id, message.data(), answer.data()), expected) << text;
        return answer.data();
    }

    int send(int id, const char* text) {
        std::array<char, MAX_BYTE> message{};
        std::strncpy(message.data(), text, message.size() - 1);
        return d_->send_scpi(id, message.data());
    }

    struct Reading {
        int status;
        double value;
        std::string unit;
    };

    Reading read(int id) {
        Reading r{0, -1.0, ""};
        std::array<char, 16> unit{};
        r.status = d_->meas_read(id, &r.value, unit.data());
        r.unit = unit.data();
        return r;
    }

    const host::Driver* d_ = nullptr;
};

TEST_F(WineMeter, OpenWithResetMeasureStopAndClose) {
    const int id = open(1, 1, 2, 1);
    ASSERT_NE(id, 0);
    EXPECT_EQ(read(id).status, TAVRIN_ERR_NOT_MEASURING) << "the reset leaves it idle";
    ASSERT_EQ(d_->meas_start(id), TAVRIN_OK);
    const Reading r = read(id);
    EXPECT_EQ(r.status, TAVRIN_OK);
    EXPECT_NEAR(r.value, 12.345, 1e-6);
    EXPECT_EQ(r.unit, "mOHM");
    EXPECT_EQ(d_->meas_stop(id), TAVRIN_OK);
    EXPECT_EQ(read(id).status, TAVRIN_ERR_NOT_MEASURING);
    EXPECT_EQ(d_->close(id), TAVRIN_OK);
    EXPECT_EQ(d_->close(id), TAVRIN_ERR_NOT_OPEN);
    EXPECT_EQ(send(id, "INIT"), TAVRIN_ERR_WRITE) << "a closed slot has no port";
}

TEST_F(WineMeter, UnitFromTheMarkOrFromTheRange) {
    struct Case {
        int port, group, device;
        double value;
        const char* unit;
    };
    static constexpr std::array<Case, 5> kCases{{
        {1, 1, 2, 12.345, "mOHM"},
        {1, 3, 4, 1.2345, "kOHM"},
        {2, 1, 1, 12.345, "mOHM"},
        {2, 2, 2, 5.5, "OHM"},
        {2, 3, 3, 150.0, "kOHM"},
    }};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "COM" << c.port << " " << c.group << ":" << c.device);
        const int id = open(c.port, c.group, c.device);
        ASSERT_NE(id, 0);
        ASSERT_EQ(d_->meas_start(id), TAVRIN_OK);
        const Reading r = read(id);
        EXPECT_EQ(r.status, TAVRIN_OK);
        EXPECT_NEAR(r.value, c.value, c.value * 1e-5);
        EXPECT_EQ(r.unit, c.unit);
        EXPECT_EQ(d_->close(id), TAVRIN_OK);
    }
}

TEST_F(WineMeter, ScpiPassThroughRangesAndReset) {
    const int id = open(1, 3, 4, 1);
    ASSERT_NE(id, 0);
    EXPECT_NE(query(id, "*IDN?"), "");
    EXPECT_EQ(query(id, ":SENS:RES:RANG?"), "2KOHM") << "auto range after the reset";
    ASSERT_EQ(send(id, ":SENS:RES:RANG 20KOHM"), TAVRIN_OK);
    EXPECT_EQ(query(id, ":SENS:RES:RANG?"), "20KOHM");
    ASSERT_EQ(d_->meas_start(id), TAVRIN_OK);
    Reading r = read(id);
    EXPECT_EQ(r.status, TAVRIN_OK);
    EXPECT_NEAR(r.value, 1.2345, 1e-4);
    EXPECT_EQ(r.unit, "kOHM");
    ASSERT_EQ(send(id, ":SENS:RES:RANG 20MOHM"), TAVRIN_OK);
    EXPECT_EQ(read(id).status, TAVRIN_ERR_OVERRANGE);
    // Opening again with reset restores the meter's own range.
    int again = 0;
    ASSERT_EQ(d_->init(1, kBaud, kTimeout, 1, 3, 4, 1, &again), TAVRIN_OK);
    EXPECT_EQ(again, id) << "the slot of the address pair is reused";
    EXPECT_EQ(query(id, ":SENS:RES:RANG?"), "2KOHM");
    EXPECT_EQ(d_->close(id), TAVRIN_OK);
}

TEST_F(WineMeter, TwoMetersShareOneLine) {
    const int a = open(1, 1, 2);
    const int b = open(1, 3, 4);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    EXPECT_NE(a, b);
    ASSERT_EQ(d_->meas_start(a), TAVRIN_OK);
    ASSERT_EQ(d_->meas_start(b), TAVRIN_OK);
    for (int round = 0; round < 5; ++round) {
        const Reading ra = read(a);
        const Reading rb = read(b);
        EXPECT_EQ(ra.status, TAVRIN_OK);
        EXPECT_EQ(rb.status, TAVRIN_OK);
        EXPECT_EQ(ra.unit, "mOHM");
        EXPECT_EQ(rb.unit, "kOHM");
        EXPECT_NEAR(ra.value, 12.345, 1e-6);
        EXPECT_NEAR(rb.value, 1.2345, 1e-6);
    }
    EXPECT_EQ(d_->close(a), TAVRIN_OK);
    EXPECT_EQ(d_->close(b), TAVRIN_OK);
}

// Two fixtures at the same address pair on two ports are two meters. COM5 NAKs every frame, so
// an ID that had moved to it would fail to start.
TEST_F(WineMeter, TheSamePairOnTwoPortsIsTwoMeters) {
    const int first = open(1, 1, 2);
    const int second = open(5, 1, 2);
    ASSERT_NE(first, 0);
    ASSERT_NE(second, 0);
    EXPECT_NE(first, second);
    ASSERT_EQ(d_->meas_start(first), TAVRIN_OK);
    EXPECT_EQ(d_->close(second), TAVRIN_OK);
    const Reading r = read(first);
    EXPECT_EQ(r.status, TAVRIN_OK) << "closing the other port's meter leaves COM1 open";
    EXPECT_NEAR(r.value, 12.345, 1e-6);
    EXPECT_EQ(d_->meas_stop(first), TAVRIN_OK);
    EXPECT_EQ(d_->close(first), TAVRIN_OK);
}

TEST_F(WineMeter, RecoversFromNaksAndCorruptedAnswers) {
    const int id = open(3, 1, 2, 1);  // the reset meets both NAKs
    ASSERT_NE(id, 0);
    ASSERT_EQ(d_->meas_start(id), TAVRIN_OK);
    const Reading r = read(id);  // its first query meets both corrupted blocks
    EXPECT_EQ(r.status, TAVRIN_OK);
    EXPECT_NEAR(r.value, 12.5, 1e-6);
    EXPECT_EQ(r.unit, "OHM");
    EXPECT_EQ(d_->close(id), TAVRIN_OK);
}

TEST_F(WineMeter, WithoutBlockCheck) {
    const int id = open(4, 1, 2, 1, 0);
    ASSERT_NE(id, 0);
    ASSERT_EQ(d_->meas_start(id), TAVRIN_OK);
    const Reading r = read(id);
    EXPECT_EQ(r.status, TAVRIN_OK);
    EXPECT_NEAR(r.value, 150.0, 1e-6);
    EXPECT_EQ(r.unit, "mOHM");
    EXPECT_EQ(d_->close(id), TAVRIN_OK);
}

TEST_F(WineMeter, PersistentNakAndRefusal) {
    int id = 0;
    EXPECT_EQ(d_->init(5, kBaud, kTimeout, 1, 1, 2, 1, &id), TAVRIN_ERR_RETRIES);
    EXPECT_EQ(d_->init(6, kBaud, kTimeout, 1, 1, 2, 1, &id), TAVRIN_ERR_REFUSED);
    EXPECT_EQ(id, 0);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True once the named device opens as a serial port (a probe of the host's own).
bool wait_for_port(const char* name, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    while (seconds_since(start) < seconds) {
        const HANDLE h =
            CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            const bool serial = GetCommState(h, &dcb) != 0;
            CloseHandle(h);
            if (serial) return true;
        }
        Sleep(100);
    }
    return false;
}

TEST_F(WineMeter, LineVanishesMidAnswerThenComesBack) {
    constexpr double kMargin = 3.0;
    const int id = open(7, 1, 2);
    ASSERT_NE(id, 0);
    ASSERT_EQ(d_->meas_start(id), TAVRIN_OK);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read(id).status, TAVRIN_ERR_READ);
    EXPECT_LT(seconds_since(start), kTimeout + kMargin) << "no hang past the time-out";
    // Once the device is back under the same name, one open must reach it.
    ASSERT_TRUE(wait_for_port("\\\\.\\COM7", 10.0));
    int again = 0;
    ASSERT_EQ(d_->init(7, kBaud, kTimeout, 1, 1, 2, 1, &again), TAVRIN_OK);
    ASSERT_EQ(d_->meas_start(again), TAVRIN_OK);
    const Reading r = read(again);
    EXPECT_EQ(r.status, TAVRIN_OK);
    EXPECT_NEAR(r.value, 2.5, 1e-6);
    EXPECT_EQ(d_->close(again), TAVRIN_OK);
}

TEST_F(WineMeter, SilenceGives231WithinTheTimeout) {
    // No meter on COM1 answers 5:5.
    constexpr double kShort = 0.5;
    constexpr double kMargin = 2.0;
    int id = 0;
    ASSERT_EQ(d_->init(1, kBaud, kShort, 1, 5, 5, 0, &id), TAVRIN_OK);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(send(id, "INIT"), TAVRIN_ERR_READ);
        const double elapsed = seconds_since(start);
        EXPECT_GE(elapsed, kShort - 0.05);
        EXPECT_LT(elapsed, kShort + kMargin);
    }
    EXPECT_EQ(d_->close(id), TAVRIN_OK);
}

}  // namespace
