/*
 * Declares the meter options and checks that they name one meter, then runs a session with it
 * through the driver. MeterSession::open prepares in a fixed order: the simulated line or device
 * name, replay notes, the record file, the trace, and last the driver's init, which needs the
 * others in place. close undoes this from the driver outwards. Failures of the simulator and the
 * record file leave a text of their own, which report prints in place of the driver's code.
 * Whether readings count as simulated is gathered from the options, the identity and the
 * recording.
 */
#include "link.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "holder.h"
#include "identity.h"
#include "messages.h"
#include "ports.h"
#include "simulate.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "trace.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "unknown"
#endif

namespace tavrin::tool {

// The options and their callbacks keep references into s, so s must outlive the parsing.
void add_meter_options(CLI::App& app, MeterOptions& s) {
    // The empty description keeps CLI11 from adding the range to the help, where type_name shows
    // it already.
    app.add_option("-p,--port", s.port, "Serial port 1..8 (TAVRIN_COM<n> names it)")
        ->check(CLI::Range(1, 8).description(""))
        ->type_name("1..8");
    // A callback in place of a plain binding, to note that the option was given:
    // meter_choice_error can then tell an empty device name from no --device.
    app.add_option_function<std::string>(
           "-d,--device",
           [&s](const std::string& path) {
               s.device = path;
               s.device_given = true;
           },
           "Serial device path (or tcp://, rfc2217://)")
        ->type_name("PATH");
    app.add_flag("-s,--simulate", s.simulate,
                 "Measure a simulated meter on a pty of its own; its readings are marked "
                 "[simulated]");
    app.add_option("--noise", s.noise,
                   "With --simulate: the readings scatter by this relative standard deviation "
                   "(e.g. 0.001)")
        ->check(CLI::NonNegativeNumber.description(""))
        ->type_name("REL");
    // The flag is needed since every number, 0 included, is a possible seed and none can stand for
    // "not given".
    app.add_option_function<std::uint64_t>(
           "--seed",
           [&s](std::uint64_t seed) {
               s.seed = seed;
               s.seed_given = true;
           },
           "With --simulate: the seed of the noise (default: a new one each run; the log's "
           "meter line names it)")
        ->type_name("N");
    app.add_option("-b,--baud", s.baud, "Baud rate 1200..19200")
        ->check(CLI::Range(1200, 19200).description(""))
        ->type_name("BAUD")
        ->capture_default_str();
    app.add_option("-t,--timeout", s.timeout, "Time-out of each read and write, 0..72000 seconds")
        ->check(seconds_between(0.0, 72000.0).description(""))
        ->type_name("SECONDS")
        ->capture_default_str();
    app.add_option("-g,--group", s.group, "Group address 0..15")
        ->check(CLI::Range(0, 15).description(""))
        ->type_name("N")
        ->capture_default_str();
    app.add_option("-a,--address", s.address, "Device address 0..15")
        ->check(CLI::Range(0, 15).description(""))
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--no-block-check", s.no_block_check,
                 "Frames without block check character (the meter must be set the same)");
    app.add_flag("--reset", s.reset, "Reset the meter (*RST) after opening");
    app.add_flag("--trace", s.trace,
                 "Every byte both ways on stderr: ms since start, >> to the meter, << from it, "
                 "-- discarded, hex, control characters by name, check characters judged");
    app.add_option("--record", s.record,
                   "Write the conversation to FILE (a new file) for replay://FILE: the trace's "
                   "columns, the decoded text as a comment, a header with the line settings")
        ->type_name("FILE");
    app.add_flag("--recorded-pace", s.recorded_pace,
                 "With a replay:// device: keep the recorded pace (its answers' times and the "
                 "pauses between readings) instead of the driver's speed");
}

namespace {

// The device the options name: --device, or what the port opens (TAVRIN_COM<n>).
std::string named_device(const MeterOptions& s) {
    // Empty for the simulated meter, so that it is not taken for a replay, whatever the port's
    // name says.
    if (s.simulate) return {};
    return !s.device.empty() ? s.device : device_name(s.port_number());
}

}  // namespace

// Returns the sentence for the user, or an empty text when exactly one meter is named and the
// simulator's options fit it.
std::string meter_choice_error(const MeterOptions& s) {
    if (s.device_given && s.device.empty()) {
        return "--device names no device (the name is empty): give its path, or --port N or "
               "--simulate";
    }
    std::string named;
    int count = 0;
    // Collects the names of the options given, for the message: --port with --simulate gives
    // "--port and --simulate each name a meter".
    for (const auto& [given, option] :
         {std::pair{s.port != 0, "--port"}, std::pair{s.device_given, "--device"},
          std::pair{s.simulate, "--simulate"}}) {
        if (!given) continue;
        named += named.empty() ? "" : " and ";
        named += option;
        ++count;
    }
    if (count == 0) {
        return "no meter named: give --port N, --device PATH or --simulate (a simulated meter)";
    }
    if (count > 1) return named + " each name a meter: give exactly one of them";
    // A noise of 0 is the same as none and passes without --simulate.
    if (s.noise > 0.0 && !s.simulate) return "--noise is for the simulated meter: give --simulate";
    if (s.seed_given && !s.simulate) return "--seed is for the simulated meter: give --simulate";
    return {};
}

// Looks at the device the port opens as well, so a replay named through TAVRIN_COM<n> is accepted
// too.
std::string recorded_pace_error(const MeterOptions& s) {
    if (s.recorded_pace && !replay_file(named_device(s))) {
        return "--recorded-pace is for a replay: give --device replay://FILE";
    }
    return {};
}

CLI::Validator seconds_between(double lo, double hi) {
    // Shown as the validator's description: 0.0 and 72000.0 read "0..72000".
    char name[64];
    std::snprintf(name, sizeof name, "%g..%g", lo, hi);
    // The bounds are captured by value because the validator outlives this call. By CLI11's
    // convention an empty text means the input is accepted.
    return CLI::Validator(
        [lo, hi](std::string& input) -> std::string {
            double value = 0.0;
            const bool number = CLI::detail::lexical_cast(input, value);
            if (number && std::isfinite(value) && value >= lo && value <= hi) return {};
            // snprintf cuts a very long input to fit, so the message may lose its end but does not
            // overrun.
            char message[96];
            std::snprintf(message, sizeof message, "%s is not a number of seconds in %g..%g",
                          input.c_str(), lo, hi);
            return message;
        },
        name);
}

namespace {

// The serial layer's particulars of the last failure (replay://'s mismatch), if it has any.
void report_serial_detail() {
    // Filled with zeros, so a first byte of 0 after the call means there is nothing to tell.
    std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
    const int serial = tavrin_serial_last_detail(detail.data(), static_cast<int>(detail.size()));
    if (detail[0] == '\0') return;
    std::fprintf(stderr, "  serial layer: %s\n  %s\n", describe_status(serial).c_str(),
                 detail.data());
}

}  // namespace

// Puts name and sentence together as far as they are known; a code N with neither reads "error N:
// unknown status code."
std::string describe_status(int code) {
    std::string text = "error " + std::to_string(code);
    const std::string_view name = status_name(code);
    if (!name.empty()) text += " (" + std::string(name) + ")";
    const std::string_view sentence = status_sentence(code);
    text += ": ";
    text += sentence.empty() ? std::string_view("unknown status code.") : sentence;
    return text;
}

MeterSession::MeterSession(const MeterOptions& options, std::int64_t start_ns)
    : options_(options), start_ns_(start_ns) {}

MeterSession::~MeterSession() {
    close();
}

// The order matters: the driver is closed while the trace and the simulated line still exist,
// since it may use both. The record's failure is copied before the trace goes, so record_failure
// can still give it. A second call finds id_ at 0 and the pointers empty and does nothing, which
// lets the destructor follow an explicit close.
void MeterSession::close() {
    if (id_ != 0) tavrin_close(id_);
    id_ = 0;
    if (trace_ && !trace_->close_record()) closed_record_failure_ = trace_->record_failure();
    trace_.reset();
    sim_.reset();
}

// One sign is enough: the option, an identity that says so, or a replayed recording of a simulated
// meter. A real port can thus still turn out to be simulated once the identity is known.
bool MeterSession::simulated() const {
    return options_.simulated() || is_simulated_identity(identity_) ||
           (replay_ && replay_->simulated());
}

// After close the kept text answers; before it the running trace is asked. Empty means no failure
// is known.
std::string MeterSession::record_failure() const {
    if (!closed_record_failure_.empty()) return closed_record_failure_;
    return trace_ && !trace_->record_ok() ? trace_->record_failure() : std::string();
}

void MeterSession::note(const std::string& line) {
    if (trace_) trace_->note(line);
}

void MeterSession::identify() {
    // A replay whose notes hold no identity is not asked: the recording may lack that exchange,
    // and an unexpected question would not match it.
    if (!replay_ || !replay_->identity.empty()) {
        std::array<char, MAX_BYTE> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "*IDN?");
        // One buffer carries the question out and the answer back, hence its full MAX_BYTE size. A
        // failure here is not an error of the session; the identity stays unknown.
        if (tavrin_receive_scpi(id_, buffer.data(), buffer.data()) == 0) identity_ = buffer.data();
    }
    if (!identity_.empty()) note("# identity: " + recorded_text(identity_));
    // Comes after the query, because simulated() depends on the identity.
    note(std::string("# source: ") + (simulated() ? "simulated" : "meter"));
}

void MeterSession::learn_answer(const std::string& answer) {
    // Answers that do not name a simulated meter are ignored, so a later answer can mark the
    // session as simulated but cannot take the mark away.
    if (is_simulated_identity(answer)) identity_ = answer;
}

// A replay:// device: its recording's notes, and the recorded pace when it is asked for.
int MeterSession::prepare_replay(int port) {
    // The name comes from the options or from the port, so a replay set through the environment is
    // handled as well. Any other device returns 0 unchanged.
    const std::string device = named_device(options_);
    const std::optional<std::string> file = replay_file(device);
    if (!file) return 0;
    replay_ = read_recording_notes(*file);
    // Not a file it can read: the library refuses it, with its reason, when the port opens.
    if (!replay_) replay_.emplace().path = *file;
    // "?paced" is added when the pace is asked for and the name does not have it yet, so it is not
    // put there twice.
    if (!options_.recorded_pace || replay_paced(device)) return 0;
    return tavrin_serial_set_device(port, (device + "?paced").c_str());
}

// Returns 0 or a status code for report. The steps build on each other: the port must have its
// device before init opens it, and the simulated line must run before start_record, whose header
// names its path and seed.
int MeterSession::open() {
    const int port = options_.port_number();
    if (options_.simulated()) {
        sim_ = SimulatedLine::start(options_, &sim_error_);
        // The code just signals failure here; the reason is in sim_error_, which report prints
        // first.
        if (!sim_) return TAVRIN_SERIAL_NO_DEVICE;
        sim_path_ = sim_->path();
        sim_seed_ = sim_->seed();
        tavrin_serial_set_device(port, sim_path_.c_str());
    } else if (!options_.device.empty()) {
        const int rc = tavrin_serial_set_device(port, options_.device.c_str());
        if (rc != 0) return rc;
    }
    // Comes after the device is set, since it may replace that name with the paced one.
    if (const int rc = prepare_replay(port); rc != 0) return rc;
    std::FILE* record = nullptr;
    if (!options_.record.empty() && !start_record(&record)) return TAVRIN_SERIAL_NO_DEVICE;
    // Made before init so that bytes exchanged while opening, such as those of --reset, can be
    // traced. With --record alone the guard gets no stderr stream, and with --trace alone no file.
    if (options_.trace || record != nullptr) {
        trace_ = std::make_unique<TraceGuard>(options_.trace ? stderr : nullptr, record,
                                              options_.block_check(), start_ns_, options_.record);
    }
    return init();
}

int MeterSession::init() {
    int id = 0;
    const int rc = tavrin_init(options_.port_number(), options_.baud, options_.timeout,
                               options_.block_check() ? 1 : 0, options_.group, options_.address,
                               options_.reset ? 1 : 0, &id);
    // The id is taken on success alone; after a failure id_ stays 0 and close has nothing to close
    // in the driver.
    if (rc == 0) id_ = id;
    return rc;
}

// Renews the driver's connection and keeps the simulated line, the trace and the device name, so a
// recording goes on in the same file. init uses the same options, so --reset resets the meter
// again.
int MeterSession::reopen() {
    if (id_ != 0) tavrin_close(id_);
    id_ = 0;
    return init();
}

// "9600 baud, 8N1, block check on, time-out 1 s, group address 0, device address 0": the rate
// comes first, where replay:// reads it.
std::string MeterSession::recorded_line() const {
    char timeout[32];
    // %g drops needless zeros: 1.0 is written as 1 and 0.5 as 0.5.
    std::snprintf(timeout, sizeof timeout, "%g", options_.timeout);
    return std::to_string(options_.baud) + " baud, 8N1, block check " +
           (options_.block_check() ? "on" : "off") + ", time-out " + timeout +
           " s, group address " + std::to_string(options_.group) + ", device address " +
           std::to_string(options_.address);
}

// Hands the open file over through record on success; on failure record is untouched and
// record_error_ holds the reason for report.
bool MeterSession::start_record(std::FILE** record) {
    // "x": a recording is never written over.
    std::FILE* file = std::fopen(options_.record.c_str(), "wx");
    if (file == nullptr) {
        record_error_ =
            "cannot create " + options_.record + ": " + std::strerror(errno) +
            (errno == EEXIST ? " (a recording is never replaced: remove it first)" : "");
        return false;
    }
    // The magic must be the first line, as it marks the file as a recording. where() needs the
    // simulated line's path and seed by now.
    const std::string header = std::string(kRecordingMagic) + "\n# driver: tavrin " +
                               TAVRIN_VERSION + "\n# line: " + recorded_line() +
                               "\n# meter: " + where() +
                               "\n# columns: ms since the tool started, >> to the meter, << "
                               "from it, -- received and discarded unread, the bytes in hex; "
                               "after # the bytes decoded\n";
    // Flushed at once, so that a full disk shows before the measurement starts and not at its end.
    if (std::fputs(header.c_str(), file) < 0 || std::fflush(file) != 0) {
        record_error_ = "cannot write " + options_.record + ": " + std::strerror(errno);
        std::fclose(file);
        return false;
    }
    *record = file;
    return true;
}

std::string MeterSession::device_path() const {
    return device_name(options_.port_number());
}

// Names the meter for messages and the record header. It uses the copies sim_path_ and sim_seed_,
// so it also works after close has dropped the simulated line. The seed is the one the line
// reports, which is how a seed that was not given becomes known.
std::string MeterSession::where() const {
    const std::string port = "port " + std::to_string(options_.port_number());
    if (options_.simulated() && options_.noise > 0.0) {
        char noise[32];
        std::snprintf(noise, sizeof noise, "%g", options_.noise);
        return "the simulated meter on " + sim_path_ + " (noise " + noise + ", seed " +
               std::to_string(sim_seed_) + ")";
    }
    if (options_.simulated()) return "the simulated meter on " + sim_path_;
    if (!options_.device.empty()) return options_.device + " (" + port + ")";
    return port + " (" + device_path() + ")";
}

// The wording "group address N, device address N" is what read_header of the log import scans for;
// a log's line settings must keep it to be read back.
std::string MeterSession::line_settings() const {
    char timeout[32];
    std::snprintf(timeout, sizeof timeout, "%g", options_.timeout);
    return std::string("time-out ") + timeout + " s, group address " +
           std::to_string(options_.group) + ", device address " + std::to_string(options_.address) +
           ", " + std::to_string(options_.baud) + " baud, block check " +
           (options_.block_check() ? "on" : "off");
}

// The session's own failures come first, because the code that open returned with them says less
// than their text.
void MeterSession::report(const std::string& action, int code) const {
    if (!sim_error_.empty()) {
        std::fprintf(stderr, "tavrin: the simulated meter did not start: %s\n", sim_error_.c_str());
        return;
    }
    if (!record_error_.empty()) {
        std::fprintf(stderr, "tavrin: --record: %s\n", record_error_.c_str());
        return;
    }
    std::fprintf(stderr, "tavrin: %s: %s failed: %s\n", where().c_str(), action.c_str(),
                 describe_status(code).c_str());
    report_serial_detail();
    switch (code) {
        // Wrong settings can be why no good answer came, so those in use are shown for comparison
        // with the meter's.
        case TAVRIN_ERR_READ:
        case TAVRIN_ERR_RETRIES:
            std::fprintf(stderr, "  in use: %s\n", line_settings().c_str());
            break;
        case TAVRIN_SERIAL_BUSY:
            // The search runs when the port is reported busy, so the holder may be gone by then or
            // belong to another user; the other branch then suggests a command to try.
            if (const auto holder = find_holder(device_path())) {
                std::fprintf(stderr, "  port busy: held by process %d (%s)\n",
                             static_cast<int>(holder->pid), holder->name.c_str());
            } else {
                std::fprintf(stderr,
                             "  port busy: the holding process is not visible to this user "
                             "(try: fuser -v %s)\n",
                             device_path().c_str());
            }
            break;
        default:
            break;
    }
}

}  // namespace tavrin::tool
