// The options every meter subcommand shares, and the open meter they lead to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "tavrin.h"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace tavrin::tool {

class SimulatedLine;
class TraceGuard;

struct MeterOptions {
    int port = 0;  // 0: none given
    std::string device;
    bool device_given = false;  // --device "" names no meter, and says so
    bool simulate = false;
    double noise = 0.0;       // relative noise of the simulated meter's readings
    std::uint64_t seed = 0;   // --seed: the simulated meter's generators
    bool seed_given = false;  // else a new seed each run
    int baud = 9600;
    double timeout = 1.0;
    int group = 0;
    int address = 0;
    bool no_block_check = false;
    bool reset = false;
    bool trace = false;
    std::string record;  // --record FILE: the conversation for replay://

    bool block_check() const { return !no_block_check; }
    bool simulated() const { return simulate; }
    // The driver's port: the one given, else port 1 carries the device or the simulated meter.
    int port_number() const { return port != 0 ? port : 1; }
    // The longest SCPI message a frame takes with this block check setting.
    int max_message() const {
        return block_check() ? TAVRIN_MAX_MESSAGE_CHECKED : TAVRIN_MAX_MESSAGE_UNCHECKED;
    }
};

void add_meter_options(CLI::App& app, MeterOptions& options);

// Empty when exactly one meter is named (--port, --device or --simulate), else the sentence that
// says what is wrong.
std::string meter_choice_error(const MeterOptions& options);

// Checks an option's value is a number of seconds in lo..hi (not NaN, not infinite).
CLI::Validator seconds_between(double lo, double hi);

// An open meter; closes it (and stops the simulated one) when it goes.
class MeterSession {
  public:
    MeterSession(const MeterOptions& options, std::int64_t start_ns);
    ~MeterSession();
    MeterSession(const MeterSession&) = delete;
    MeterSession& operator=(const MeterSession&) = delete;

    // Opens the meter: 0 or the failing status (printed with report()).
    int open();
    // Closes the instrument and opens it again with the same settings (--reconnect).
    int reopen();
    int id() const { return id_; }
    // Closes the meter (and stops the simulated one) before the session goes.
    void close();
    bool simulated() const { return options_.simulated(); }
    const MeterOptions& options() const { return options_; }

    // What the tool talks to: "port 2 (/dev/ttyUSB0)", "the simulated meter on /dev/pts/4".
    std::string where() const;
    // "time-out 1 s, group address 0, device address 0, 9600 baud, block check on"
    std::string line_settings() const;
    // Prints a failure on stderr: what failed, the code, its sentence and what it depends on.
    void report(const std::string& action, int code) const;

  private:
    std::string device_path() const;
    int init();
    std::string recorded_line() const;
    // Creates the --record file with its header; false with record_error_ set.
    bool start_record(std::FILE** record);

    MeterOptions options_;
    std::int64_t start_ns_;
    std::unique_ptr<SimulatedLine> sim_;
    std::unique_ptr<TraceGuard> trace_;
    std::string sim_error_;
    std::string record_error_;
    std::string sim_path_;  // kept for the summary after close()
    std::uint64_t sim_seed_ = 0;
    int id_ = 0;
};

// "error 231 (TAVRIN_ERR_READ): The meter did not answer ..."
std::string describe_status(int code);

}  // namespace tavrin::tool
