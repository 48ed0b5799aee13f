// The options every meter subcommand shares, and the open meter they lead to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "recording.h"
#include "source.h"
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
    std::string record;          // --record FILE: the conversation for replay://
    bool recorded_pace = false;  // --recorded-pace: a replay keeps the recorded pace (?paced)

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
// Empty unless --recorded-pace is given for a meter that is no replay://, else the sentence.
std::string recorded_pace_error(const MeterOptions& options);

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
    // Closes the meter (and stops the simulated one, and closes the recording being made)
    // before the session goes.
    void close();
    // The simulated meter: --simulate, a meter whose identity says so, or a recording of it.
    bool simulated() const;
    // Where the readings come from, as the terminal, the CSV and the messages say it.
    ReadingSource source() const { return {simulated(), replay_.has_value()}; }
    // The recording that replay:// plays, when the meter is one.
    const RecordingNotes* replayed() const { return replay_ ? &*replay_ : nullptr; }
    const MeterOptions& options() const { return options_; }

    // Asks the meter's identity (*IDN?) once, unless the recording replayed was made without
    // it; a failure leaves the identity unknown. The recording being made notes the identity
    // and the source after the exchange.
    void identify();
    // An answer the meter gave (scpi's) that is a simulated meter's identity becomes its own.
    void learn_answer(const std::string& answer);
    // A comment line in the recording being made, if one is.
    void note(const std::string& line);
    // The recording being made could not be written (a failed line or close); its sentence.
    bool record_failed() const { return !record_failure().empty(); }
    std::string record_failure() const;

    // What the tool talks to: "port 2 (/dev/ttyUSB0)", "the simulated meter on /dev/pts/4".
    std::string where() const;
    // "time-out 1 s, group address 0, device address 0, 9600 baud, block check on"
    std::string line_settings() const;
    // Prints a failure on stderr: what failed, the code, its sentence and what it depends on.
    void report(const std::string& action, int code) const;

  private:
    std::string device_path() const;
    int prepare_replay(int port);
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
    std::string identity_;  // the answer to *IDN?, "" while unknown
    std::optional<RecordingNotes> replay_;
    std::string closed_record_failure_;  // what went wrong when the recording was closed
    int id_ = 0;
};

// "error 231 (TAVRIN_ERR_READ): The meter did not answer ..."
std::string describe_status(int code);

}  // namespace tavrin::tool
