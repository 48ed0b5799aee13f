// Golden conversations: each case is a list of driver calls against a simulated meter. The
// recordings in this folder were made by running the cases against the simulator (--make DIR,
// scripts/update-golden.sh); the tests replay them through replay:// and expect the same bytes
// from the driver and the same results as recorded in their "# call:" lines.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"
#include "trace.h"

namespace {

namespace sim = tavrin::sim;
using namespace std::string_view_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 1;
constexpr int kBaud = 9600;
// Long enough for a loaded machine; the silent case uses its own.
constexpr double kTimeout = 2.0;
constexpr double kSilenceTimeout = 0.3;

enum class Op { kInit, kInitReset, kSend, kQuery, kStart, kRead, kStop, kClose };

struct Step {
    Op op;
    const char* text = "";
};

struct GoldenCase {
    const char* name;
    const char* about;
    std::function<void(sim::Options&)> meter;
    std::vector<Step> steps;
    double timeout = kTimeout;
};

void PrintTo(const GoldenCase& c, std::ostream* os) {
    *os << c.name;
}

void resistance(sim::Options& o, double ohms) {
    o.model.resistance = ohms;
}

const std::vector<Step> kReadSteps{
    {Op::kInit}, {Op::kStart}, {Op::kRead}, {Op::kStop}, {Op::kClose}};

const std::vector<GoldenCase>& cases() {
    static const std::vector<GoldenCase> all{
        {"open_reset",
         "open with reset: *RST",
         [](sim::Options&) {},
         {{Op::kInitReset}, {Op::kClose}}},
        {"open_plain",
         "open without reset: nothing on the line",
         [](sim::Options&) {},
         {{Op::kInit}, {Op::kClose}}},
        {"query",
         "a query and its answer",
         [](sim::Options&) {},
         {{Op::kInit}, {Op::kQuery, "*IDN?"}, {Op::kClose}}},
        {"read_milliohm", "a reading with unit mark, milliohm",
         [](sim::Options& o) { resistance(o, 0.012345); }, kReadSteps},
        {"read_ohm", "a reading with unit mark, ohm", [](sim::Options& o) { resistance(o, 3.3); },
         kReadSteps},
        {"read_kilohm", "a reading with unit mark, kilohm",
         [](sim::Options& o) { resistance(o, 1234.5); }, kReadSteps},
        {"read_unmarked", "a reading without unit mark: the range query decides the unit",
         [](sim::Options& o) {
             resistance(o, 150.0);
             o.model.unit_mark = false;
         },
         kReadSteps},
        {"refusal",
         "the meter refuses a command (EOT)",
         [](sim::Options& o) { o.faults.refuse.count = 1; },
         {{Op::kInit}, {Op::kSend, "INIT"}, {Op::kClose}}},
        {"nak_then_success",
         "the meter answers NAK once, then ACK",
         [](sim::Options& o) { o.faults.nak.count = 1; },
         {{Op::kInit}, {Op::kSend, "INIT"}, {Op::kClose}}},
        {"timeout",
         "the meter stays silent: the read times out",
         [](sim::Options& o) { o.faults.silent.count = 1; },
         {{Op::kInit}, {Op::kQuery, "*IDN?"}, {Op::kClose}},
         kSilenceTimeout},
    };
    return all;
}

// Runs the steps on port kPort and describes each result in a line ("query *IDN? -> 0 ...").
std::vector<std::string> run_steps(const GoldenCase& c, double timeout) {
    std::vector<std::string> results;
    int id = 0;
    char buffer[MAX_BYTE];
    for (const Step& step : c.steps) {
        std::ostringstream line;
        int rc = 0;
        switch (step.op) {
            case Op::kInit:
            case Op::kInitReset: {
                const int reset = step.op == Op::kInitReset ? 1 : 0;
                rc = tavrin_init(kPort, kBaud, timeout, 1, 0, 0, reset, &id);
                line << "init reset=" << reset << " -> " << rc;
                break;
            }
            case Op::kSend:
                std::snprintf(buffer, sizeof buffer, "%s", step.text);
                rc = tavrin_send_scpi(id, buffer);
                line << "send " << step.text << " -> " << rc;
                break;
            case Op::kQuery:
                std::snprintf(buffer, sizeof buffer, "%s", step.text);
                rc = tavrin_receive_scpi(id, buffer, buffer);
                line << "query " << step.text << " -> " << rc;
                if (rc == 0) line << " " << buffer;
                break;
            case Op::kStart:
                line << "start -> " << tavrin_meas_start(id);
                break;
            case Op::kRead: {
                double value = 0.0;
                char unit[MAX_BYTE] = "";
                rc = tavrin_meas_read(id, &value, unit);
                line << "read -> " << rc;
                if (rc == 0) line << " " << value << " " << unit;
                break;
            }
            case Op::kStop:
                line << "stop -> " << tavrin_meas_stop(id);
                break;
            case Op::kClose:
                line << "close -> " << tavrin_close(id);
                break;
        }
        results.push_back(line.str());
    }
    return results;
}

std::string golden_path(const std::string& dir, const GoldenCase& c) {
    return dir + "/" + c.name + ".trace";
}

// Runs a case against the simulator with the tool's recorder on; writes FILE.
bool record_case(const GoldenCase& c, const std::string& path) {
    sim::Options options;
    c.meter(options);
    sim::Server server(options);
    server.start();
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%g", c.timeout);
    std::fprintf(file,
                 "%s\n# driver: tavrin %s\n# line: %d baud, 8N1, block check on, time-out %s s, "
                 "group address 0, device address 0\n# meter: tavrin-sim (simulated)\n"
                 "# case: %s: %s\n",
                 tavrin::tool::kRecordingMagic, TAVRIN_VERSION, kBaud, timeout, c.name, c.about);
    tavrin_serial_set_device(kPort, server.path().c_str());
    std::vector<std::string> results;
    {
        const auto start =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        tavrin::tool::TraceGuard guard(nullptr, file, true, start);
        results = run_steps(c, c.timeout);
    }  // the guard closes the file
    file = std::fopen(path.c_str(), "a");
    if (file == nullptr) return false;
    for (const std::string& r : results)
        std::fprintf(file, "# call: %s\n", r.c_str());
    // The conversation is whole: a read past its last event is the meter's silence.
    std::fprintf(file, "# end: %zu calls\n", results.size());
    std::fclose(file);
    tavrin_serial_set_device(kPort, nullptr);
    server.stop();
    return true;
}

std::vector<std::string> recorded_calls(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> calls;
    const std::string prefix = "# call: ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) calls.push_back(line.substr(prefix.size()));
    }
    return calls;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::vector<std::string> replay(const GoldenCase& c, const std::string& path, double timeout,
                                const char* suffix = "") {
    const std::string name = "replay://" + path + suffix;
    EXPECT_EQ(tavrin_serial_set_device(kPort, name.c_str()), 0);
    std::vector<std::string> results = run_steps(c, timeout);
    tavrin_serial_set_device(kPort, nullptr);
    return results;
}

class TempDir {
  public:
    TempDir() {
        char pattern[] = "/tmp/tavrin-golden-XXXXXX";
        path_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

class Driver : public ::testing::Test {
  protected:
    void TearDown() override {
        for (int id = 1; id < TAVRIN_MAX_INSTR; ++id)
            tavrin_close(id);
        tavrin_serial_set_device(kPort, nullptr);
    }
};

class Golden : public Driver, public ::testing::WithParamInterface<GoldenCase> {};

// The driver still sends the recorded bytes and reaches the recorded results.
TEST_P(Golden, ReplaysTheRecordedConversation) {
    const GoldenCase& c = GetParam();
    const std::string path = golden_path(TAVRIN_GOLDEN_DIR, c);
    const std::vector<std::string> expected = recorded_calls(path);
    ASSERT_FALSE(expected.empty()) << path << " has no # call: lines";
    EXPECT_EQ(replay(c, path, c.timeout), expected);
    char detail[TAVRIN_SERIAL_DETAIL_SIZE];
    tavrin_serial_last_detail(detail, sizeof detail);
    EXPECT_STREQ(detail, "");
}

// A fresh recording against the simulator replays to the same results, and the replay does
// not wait out recorded silences: with a long time-out it still ends at once.
TEST_P(Golden, RecordedAgainstTheSimulatorReplaysTheSame) {
    const GoldenCase& c = GetParam();
    TempDir dir;
    const std::string path = golden_path(dir.path(), c);
    ASSERT_TRUE(record_case(c, path));
    const std::vector<std::string> live = recorded_calls(path);
    EXPECT_EQ(replay(c, path, c.timeout), live);

    constexpr double kLongTimeout = 60.0;
    const auto start = Clock::now();
    replay(c, path, kLongTimeout);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), kLongTimeout / 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, Golden, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<GoldenCase>& info) {
                             return std::string(info.param.name);
                         });

const GoldenCase& find_case(const char* name) {
    for (const GoldenCase& c : cases()) {
        if (std::strcmp(c.name, name) == 0) return c;
    }
    std::abort();
}

class Replay : public Driver {};

// One host byte changed in the recording: the driver's call fails where it sends that byte, with
// the mismatch code and the offset and both bytes in the detail; later calls keep failing.
TEST_F(Replay, FirstDifferingHostByteFailsWithItsOffset) {
    const GoldenCase& c = find_case("query");
    TempDir dir;
    const std::string path = dir.path() + "/planted.trace";
    std::string text = read_file(golden_path(TAVRIN_GOLDEN_DIR, c));
    // The query frame: EOT, the address digits, "sr", STX, then "*IDN?"; its 'I' becomes 'J'.
    const std::string frame = ">> 04 30 30 30 30 73 72 02 2A 49";
    const std::size_t at = text.find(frame);
    ASSERT_NE(at, std::string::npos);
    text.replace(at + frame.size() - 2, 2, "4A");
    write_file(path, text);

    ASSERT_EQ(tavrin_serial_set_device(kPort, ("replay://" + path).c_str()), 0);
    int id = 0;
    ASSERT_EQ(tavrin_init(kPort, kBaud, kTimeout, 1, 0, 0, 0, &id), 0);
    char buffer[MAX_BYTE] = "*IDN?";
    EXPECT_EQ(tavrin_receive_scpi(id, buffer, buffer), TAVRIN_ERR_WRITE);
    char detail[TAVRIN_SERIAL_DETAIL_SIZE];
    EXPECT_EQ(tavrin_serial_last_detail(detail, sizeof detail), TAVRIN_SERIAL_REPLAY_MISMATCH);
    EXPECT_NE(std::strstr(detail, "host byte 9 "), nullptr) << detail;
    EXPECT_NE(std::strstr(detail, "the driver sent 49, the recording has 4A"), nullptr) << detail;
    std::snprintf(buffer, sizeof buffer, "INIT");
    EXPECT_EQ(tavrin_send_scpi(id, buffer), TAVRIN_ERR_WRITE);
    EXPECT_EQ(tavrin_serial_last_detail(nullptr, 0), TAVRIN_SERIAL_REPLAY_MISMATCH);
}

// A driver that sends more than the recording holds fails at the recording's end, with the end's
// own code.
TEST_F(Replay, BytesBeyondTheRecordingEndIt) {
    ASSERT_EQ(
        tavrin_serial_set_device(
            kPort, ("replay://" + golden_path(TAVRIN_GOLDEN_DIR, find_case("open_plain"))).c_str()),
        0);
    int id = 0;
    ASSERT_EQ(tavrin_init(kPort, kBaud, kTimeout, 1, 0, 0, 1, &id), TAVRIN_ERR_WRITE);
    char detail[TAVRIN_SERIAL_DETAIL_SIZE];
    EXPECT_EQ(tavrin_serial_last_detail(detail, sizeof detail), TAVRIN_SERIAL_REPLAY_END);
    EXPECT_NE(std::strstr(detail, "host byte 0: the driver sent 04 and it holds no event"), nullptr)
        << detail;
}

// The longest line the recorder writes (a 1,024-byte burst of bytes that each decode to five
// characters) opens and replays whole.
TEST_F(Replay, TheRecordersLongestLineReplays) {
    TempDir dir;
    const std::string path = dir.path() + "/burst.trace";
    std::vector<std::uint8_t> burst(1024);
    for (std::size_t i = 0; i < burst.size(); ++i)
        burst[i] = static_cast<std::uint8_t>(0xF0 | (i % 16));
    tavrin::tool::TraceDecoder decoder(true);
    const auto host = decoder.parts(tavrin::tool::TraceDirection::kOut, burst.data(), 1, 0.5);
    const auto meter =
        decoder.parts(tavrin::tool::TraceDirection::kIn, burst.data(), burst.size(), 99999.5);
    const std::string line = meter.wire + "  # " + meter.text;
    ASSERT_GT(line.size(), 8000U);
    write_file(path, std::string(tavrin::tool::kRecordingMagic) + "\n" + host.wire + "  # " +
                         host.text + "\n" + line + "\n");
    namespace serial = tavrin::serial;
    ASSERT_EQ(serial::open_config(kPort, ("replay://" + path).c_str(), kBaud, 0, 8, 1, 512, 512), 0)
        << serial::last_detail();
    ASSERT_EQ(serial::set_timeout(kPort, 1000.0), 0);
    serial::write_byte(kPort, burst[0]);
    EXPECT_EQ(serial::last_error(), 0) << serial::last_detail();
    for (const std::uint8_t byte : burst)
        ASSERT_EQ(serial::read_byte(kPort), byte);
    serial::close(kPort);
}

struct OpenCase {
    const char* name;
    std::string_view text;  // the file's content (NULs and all); none: no file
    int baud;
    int code;
    const char* detail;
    // Instead of a file at the path: a FIFO with no writer, or a directory.
    enum class Instead { kNothing, kFifo, kDirectory } instead = Instead::kNothing;
    std::size_t comment = 0;  // a comment line of this many characters after the text
};

class ReplayOpen : public Driver, public ::testing::WithParamInterface<OpenCase> {};

// What the open of a replay:// name checks: the file, its first line, every event line, the rate.
TEST_P(ReplayOpen, RefusesWhatItCannotReplay) {
    const OpenCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path() + "/case.trace";
    if (c.text.data() != nullptr) {
        write_file(
            path, std::string(c.text) +
                      (c.comment == 0 ? std::string() : "# " + std::string(c.comment, 'x') + "\n"));
    }
    if (c.instead == OpenCase::Instead::kFifo) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    } else if (c.instead == OpenCase::Instead::kDirectory) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    ASSERT_EQ(tavrin_serial_set_device(kPort, ("replay://" + path).c_str()), 0);
    int id = 0;
    EXPECT_EQ(tavrin_init(kPort, c.baud, kTimeout, 1, 0, 0, 0, &id), c.code);
    char detail[TAVRIN_SERIAL_DETAIL_SIZE];
    tavrin_serial_last_detail(detail, sizeof detail);
    EXPECT_NE(std::strstr(detail, c.detail), nullptr) << detail;
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReplayOpen,
    ::testing::Values(
        OpenCase{"missing", {}, kBaud, TAVRIN_SERIAL_NO_DEVICE, ""},
        OpenCase{"a_long_comment", "# tavrin-trace 1\n  1.0 >> 04  ", kBaud, 0, "", {}, 20000},
        OpenCase{"not_a_recording", "hello\n", kBaud, TAVRIN_SERIAL_NOT_A_TTY, "line 1: not a"},
        OpenCase{"bad_direction", "# tavrin-trace 1\n  1.0 >> 04\n  2.0 <> 06\n", kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY, "line 3: expected >>, << or --"},
        OpenCase{"bad_hex", "# tavrin-trace 1\n  1.0 >> 04 3G\n", kBaud, TAVRIN_SERIAL_NOT_A_TTY,
                 "line 2: expected two hex digits"},
        OpenCase{"no_bytes", "# tavrin-trace 1\n\n  1.0 <<  # nothing\n", kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY, "line 3: no bytes"},
        OpenCase{"other_rate", "# tavrin-trace 1\n# line: 19200 baud, 8N1\n", kBaud,
                 TAVRIN_SERIAL_SETTINGS, "made at 19200 baud; the port opens at 9600"},
        OpenCase{"comments_and_blank_lines", "# tavrin-trace 1\n\n# line: 9600 baud\n  # x\n",
                 kBaud, 0, ""},
        OpenCase{"a_fifo",
                 {},
                 kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY,
                 "the recording is a FIFO: a recording is read from a regular file",
                 OpenCase::Instead::kFifo},
        OpenCase{"a_directory",
                 {},
                 kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY,
                 "the recording is a directory",
                 OpenCase::Instead::kDirectory},
        OpenCase{"other_version", "# tavrin-trace 12\n  1.0 >> 04\n", kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY,
                 "line 1: format version 12 is not known (this driver reads version 1)"},
        OpenCase{"a_version_after_the_one", "# tavrin-trace 1.5\n", kBaud, TAVRIN_SERIAL_NOT_A_TTY,
                 "line 1: format version 1.5 is not known"},
        OpenCase{"a_nul_byte", "# tavrin-trace 1\n  1.0 >> 04\n  2.0 << 0\0006\n"sv, kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY, "line 3: a NUL byte in column 11"},
        OpenCase{"time_goes_back", "# tavrin-trace 1\n  5.0 >> 04\n  4.5 << 06\n", kBaud,
                 TAVRIN_SERIAL_NOT_A_TTY, "line 3: the time goes back, to 4.500 ms after 5.000 ms"},
        OpenCase{"a_time_beyond_any_recording", "# tavrin-trace 1\n  1234567890123456 >> 04\n",
                 kBaud, TAVRIN_SERIAL_NOT_A_TTY, "line 2: expected a time in milliseconds"},
        OpenCase{"a_cut_last_line", "# tavrin-trace 1\n  1.0 >> 04\n  2.0 << 0", kBaud, 0, ""}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

// ?paced keeps the recorded timing: the silence takes its time-out again.
TEST_F(Replay, PacedWaitsOutTheRecordedSilence) {
    const GoldenCase& c = find_case("timeout");
    const auto start = Clock::now();
    EXPECT_EQ(replay(c, golden_path(TAVRIN_GOLDEN_DIR, c), c.timeout, "?paced"),
              recorded_calls(golden_path(TAVRIN_GOLDEN_DIR, c)));
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), c.timeout);
}

// The replay's own rules, on the serial layer: what a read gets at which virtual time, what a
// write is held against, and where an open starts.
struct LineCase {
    const char* name;
    const char* recording;  // after the magic line
    double timeout;
    // What happens, in order: "w XX" writes a byte and expects success, "W XX" expects the
    // mismatch, "E XX" expects the recording's end, "r XX" reads a byte and expects it, "t"
    // expects a time-out, "m" a read that fails with the mismatch, "e" one that fails at the
    // recording's end, "f" flushes the input (as the driver does before each frame), "reopen"
    // opens the open port again, "close" closes and opens it again.
    std::vector<std::string> steps;
    const char* detail = "";  // what the serial layer's detail holds after the last step
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class ReplayLine : public Driver, public ::testing::WithParamInterface<LineCase> {
  protected:
    int open_port() {
        return tavrin::serial::open_config(kPort, name_.c_str(), kBaud, 0, 8, 1, 512, 512);
    }
    std::string name_;
};

TEST_P(ReplayLine, FollowsTheRecordingOnItsVirtualClock) {
    namespace serial = tavrin::serial;
    const LineCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.path() + "/line.trace";
    write_file(path, std::string("# tavrin-trace 1\n") + c.recording);
    name_ = "replay://" + path;
    ASSERT_EQ(open_port(), 0);
    ASSERT_EQ(serial::set_timeout(kPort, c.timeout), 0);
    for (const std::string& step : c.steps) {
        const bool has_byte = step.size() == 4 && step[1] == ' ';
        const int byte = has_byte ? std::stoi(step.substr(2), nullptr, 16) : 0;
        if (step == "reopen") {
            ASSERT_EQ(open_port(), 0);
        } else if (step == "close") {
            ASSERT_EQ(serial::close(kPort), 0);
            ASSERT_EQ(open_port(), 0);
            ASSERT_EQ(serial::set_timeout(kPort, c.timeout), 0);
        } else if (step == "f") {
            EXPECT_EQ(serial::flush_input(kPort), 0);
        } else if (step == "m") {
            EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_REPLAY_MISMATCH);
        } else if (step == "e") {
            EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_REPLAY_END);
        } else if (step[0] == 'w' || step[0] == 'W' || step[0] == 'E') {
            serial::write_byte(kPort, byte);
            const int expected = step[0] == 'w'   ? 0
                                 : step[0] == 'W' ? TAVRIN_SERIAL_REPLAY_MISMATCH
                                                  : TAVRIN_SERIAL_REPLAY_END;
            EXPECT_EQ(serial::last_error(), expected) << step << ": " << serial::last_detail();
        } else if (step[0] == 'r') {
            EXPECT_EQ(serial::read_byte(kPort), byte) << step;
        } else if (step == "t") {
            EXPECT_EQ(serial::read_byte(kPort), TAVRIN_SERIAL_TIMEOUT) << step;
        }
    }
    EXPECT_NE(std::strstr(serial::last_detail(), c.detail), nullptr) << serial::last_detail();
    serial::close(kPort);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ReplayLine,
    ::testing::Values(
        // A recording that says it ended there: a read past its last event is the silence.
        LineCase{"answer_within_the_timeout",
                 "1.0 >> 31\n50.0 << 06\n# end: 1 exchange\n",
                 0.1,
                 {"w 31", "r 06", "t"}},
        // Bytes recorded after the read had given up come to a later read, once the virtual
        // clock has moved on by as many time-outs.
        LineCase{"late_answer_after_timeouts",
                 "0.0 >> 31\n350.0 << 06\n",
                 0.1,
                 {"w 31", "t", "t", "t", "r 06"}},
        LineCase{"one_chunk_several_reads",
                 "0.0 >> 31\n1.0 << 06 07  # two bytes\n# end: 1 exchange\n",
                 1.0,
                 {"w 31", "r 06", "r 07", "t"}},
        LineCase{"discarded_bytes_are_not_sent_again",
                 "0.0 >> 31\n1.0 << 06 07\n2.0 -- 07\n3.0 >> 32\n4.0 << 08\n",
                 1.0,
                 {"w 31", "r 06", "f", "w 32", "r 08"}},
        LineCase{
            "silence_before_the_next_write", "0.0 >> 31\n9.0 >> 32\n", 5.0, {"w 31", "t", "w 32"}},
        LineCase{
            "a_write_where_the_meter_speaks", "0.0 >> 31\n1.0 << 06\n", 1.0, {"w 31", "W 32", "m"}},
        // The byte the meter sent, written by the host: equal values, the wrong side.
        LineCase{"the_meters_byte_written_by_the_host",
                 "0.0 >> 31\n1.0 << 06\n",
                 1.0,
                 {"w 31", "W 06", "m"},
                 "host byte 1 (recording line 3): the driver sent 06, the recording has the "
                 "meter's bytes next"},
        // Without "# end:" the recording was cut short after its last event.
        LineCase{"a_read_past_the_end",
                 "0.0 >> 31\n1.0 << 06\n",
                 1.0,
                 {"w 31", "r 06", "e", "E 31"},
                 "the driver waits for the meter after its last event (line 3)"},
        LineCase{"a_write_past_the_end",
                 "0.0 >> 31\n1.0 << 06\n# end: 1 exchange\n",
                 1.0,
                 {"w 31", "r 06", "t", "E 32", "e"},
                 "host byte 1: the driver sent 32 after its last event (line 3)"},
        LineCase{"a_last_line_cut_short",
                 "0.0 >> 31\n1.0 << 06\n2.0 >> 3",
                 1.0,
                 {"w 31", "r 06", "E 33"},
                 "its last line, 4, was cut short"},
        LineCase{"a_mismatch_stays", "0.0 >> 31 32\n", 1.0, {"W 30", "W 31"}},
        LineCase{"open_again_goes_on", "0.0 >> 31\n1.0 >> 32\n", 1.0, {"w 31", "reopen", "w 32"}},
        LineCase{"closed_and_opened_starts_over",
                 "0.0 >> 31\n1.0 >> 32\n",
                 1.0,
                 {"w 31", "close", "w 31"}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

}  // namespace

// --make DIR: record every case against the simulator into DIR (scripts/update-golden.sh).
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--make") == 0) {
        for (const GoldenCase& c : cases()) {
            const std::string path = golden_path(argv[2], c);
            if (!record_case(c, path)) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            std::printf("%s\n", path.c_str());
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
