#include "measure.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string_view>

#include "interrupt.h"
#include "messages.h"
#include "pacing.h"
#include "publish.h"
#include "stats.h"
#include "tavrin.h"
#include "tavrin_serial.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "unknown"
#endif

namespace tavrin::tool {
namespace {

using Clock = std::chrono::system_clock;

// "2024-05-01T12:34:56.789+02:00" (iso) or "2024-05-01 12:34:56.789" (for the screen).
std::string local_time(Clock::time_point when, bool iso) {
    const std::time_t seconds = Clock::to_time_t(when);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    localtime_r(&seconds, &tm);
    std::array<char, 64> text{};
    std::strftime(text.data(), text.size(), iso ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &tm);
    std::string out = text.data();
    std::snprintf(text.data(), text.size(), ".%03d", static_cast<int>(ms));
    out += text.data();
    if (iso) {
        std::strftime(text.data(), text.size(), "%z", &tm);  // +0200
        const std::string_view zone = text.data();
        if (zone.size() == 5) {
            out.append(zone.substr(0, 3)).append(":").append(zone.substr(3));
        } else {
            out.append(zone);
        }
    }
    return out;
}

// A failure that leaves nothing to read from: the port is gone or the instrument not open.
bool ends_the_run(int code) {
    return code < 0 || code == TAVRIN_ERR_WRITE;
}

// "error -109 (TAVRIN_SERIAL_IO)": a code and its name, for lines that must stay short.
std::string short_status(int code) {
    return "error " + std::to_string(code) + " (" + std::string(status_name(code)) + ")";
}

// A failure of the port itself (gone, closed, connection lost), which opening it again may
// mend; not a silent meter, nor a replay that went its own way.
bool port_failed(int code) {
    if (code == 0) return false;
    const int serial = tavrin_serial_last_detail(nullptr, 0);
    if (serial == TAVRIN_SERIAL_REPLAY_MISMATCH) return false;
    return ends_the_run(code) || (serial != 0 && serial != TAVRIN_SERIAL_TIMEOUT);
}

// What the first signal prints at once. The exchange under way ends at its first time-out; a
// reading waits at most about five of them, the ABORT after it one.
std::string stopping_notice(double timeout) {
    const long most = std::max(1L, static_cast<long>(std::ceil(6.0 * timeout)));
    const char* clear = isatty(STDERR_FILENO) != 0 ? "\r\033[K" : "";
    return std::string(clear) + "tavrin: stopping: finishing the exchange in progress (up to " +
           std::to_string(most) + " s)\n";
}

// A line on the terminal's stderr, rewritten after each reading, for when the readings
// themselves are not on the screen (stdout redirected) or go to a file as well.
class Progress {
  public:
    Progress(bool wanted, long count)
        : shown_(wanted && count > 0 && isatty(STDERR_FILENO) != 0), count_(count) {}
    void update(long done, long failures) const {
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[Kreading %ld of %ld, %ld failed", done, count_, failures);
        std::fflush(stderr);
    }
    // Takes the line away before other output to the same terminal.
    void clear() const {
        if (shown_) std::fprintf(stderr, "\r\033[K");
    }

  private:
    bool shown_;
    long count_;
};

// 32 hex digits from the system's random source: a run's name among all stations' runs.
std::string new_run_id() {
    std::random_device device;
    std::string id;
    for (int i = 0; i < 4; ++i) {
        std::array<char, 9> word{};
        std::snprintf(word.data(), word.size(), "%08x", static_cast<unsigned>(device()));
        id += word.data();
    }
    return id;
}

// "1 reading", "3 readings".
std::string readings_text(long count) {
    return std::to_string(count) + (count == 1 ? " reading" : " readings");
}

// %g with this many significant digits: 7 on the screen, 10 in the log.
std::string number(double value, int digits) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "%.*g", digits, value);
    return text.data();
}

class Run {
  public:
    Run(MeterSession& session, const MeasureOptions& options, CsvLog& csv,
        const InterruptWatch& interrupt, fleet::Publisher* publisher)
        : session_(session),
          options_(options),
          csv_(csv),
          interrupt_(interrupt),
          stdout_(csv.on_stdout() ? stderr : stdout, csv.on_stdout() ? "stderr" : "stdout"),
          // The trace's lines own stderr when it is on, and so do the readings' lines when the
          // log is on stdout.
          progress_((isatty(STDOUT_FILENO) == 0 || csv.is_open()) && !session.options().trace &&
                        !csv.on_stdout(),
                    options.count),
          publisher_(publisher) {
        if (options.limits) summary_.set_limits(options.limits->text);
    }

    bool write_header(const std::string& start) {
        run_start_ = start;
        if (!csv_.is_open()) return true;
        CheckedOutput& out = csv_.output();
        out.line(std::string("# tavrin ") + TAVRIN_VERSION + " measure");
        out.line("# start: " + start);
        out.line("# meter: " + session_.where());
        if (const RecordingNotes* replayed = session_.replayed()) out.line(replay_line(*replayed));
        out.line("# line: " + session_.line_settings());
        if (options_.limits) {
            out.line("# limits: " + options_.limits->text + " (" + options_.limits->band() + ")");
        }
        // What the published readings name, so that the log can stand in for them: the n-th
        // row of the section is the reading with seq n.
        if (options_.publish) {
            out.line("# run: " + publish_run_id_);
            out.line("# station: " + options_.publish->station);
            out.line("# meter name: " + options_.publish->meter);
        }
        out.line("time,value,unit,status,source,verdict");
        return !report_log_failure();
    }

    // Readings taken, failed ones included: a recording of the run holds as many.
    long taken() const { return summary_.readings() + summary_.failures(); }

    // The run message, once the meter's identity has said where the readings come from.
    void announce() {
        if (publisher_ != nullptr) publisher_->run(run_message(run_start_));
    }

    // Readings until the count is reached, an interrupt, a failure that ends the run, or an
    // output that cannot be written. With --reconnect a port failure is no reading: the same
    // reading is taken once the port is back.
    void loop() {
        auto due = std::chrono::steady_clock::now();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.interval));
        for (long i = 0; options_.count == 0 || i < options_.count; ++i) {
            if (interrupt_.wait_until(due)) break;
            const Outcome outcome = read_once();
            if (outcome == Outcome::kPortFailed) {
                if (!reconnect()) break;
                // The reading that failed is taken again at once.
                due = std::chrono::steady_clock::now();
                --i;
                continue;
            }
            if (outcome == Outcome::kEnd) break;
            due = next_slot(due, interval, std::chrono::steady_clock::now());
        }
        progress_.clear();
        const RecordingNotes* replayed = session_.replayed();
        if (replayed != nullptr && replayed->readings && taken() == *replayed->readings &&
            !recording_ended_) {
            const std::string text = "end of the recording after " + readings_text(taken());
            print(text);
            csv_.output().line("# " + text);
        }
    }

    // The summary on stdout and in the log, then the reason a run was cut short; the exit status.
    int finish(int stopped) {
        auto lines = summary_.lines();
        if (reconnections_ > 0) {
            lines.push_back("reconnected: " + std::to_string(reconnections_) + " time" +
                            (reconnections_ == 1 ? "" : "s") + ", " +
                            std::to_string(std::lround(seconds_without_meter_)) +
                            " s without the meter");
        }
        if (publisher_ != nullptr) finish_publishing(stopped, &lines);
        for (const std::string& line : lines)
            print(line);
        for (const std::string& line : lines)
            csv_.output().line("# " + line);
        report_record_failure();
        if (const std::string reason = end_reason(); !reason.empty()) csv_.output().line(reason);
        if (csv_.is_open() && !csv_.output().close()) report_log_failure();
        // Past the recording's end the ABORT cannot be replayed either: the end was said.
        if (stopped != 0 && !recording_ended_) session_.report("ABORT", stopped);
        return exit_status(stopped);
    }

    // INIT failed: the log says so, and why the run was cut short if it was.
    int not_started(int code) {
        if (publisher_ != nullptr) {
            std::vector<std::string> lines;
            finish_publishing(code, &lines);
            for (const std::string& line : lines)
                print(line);
        }
        csv_.output().line("# failed: INIT: " + describe_status(code));
        report_record_failure();
        if (const std::string reason = end_reason(); !reason.empty()) csv_.output().line(reason);
        if (csv_.is_open() && !csv_.output().close()) report_log_failure();
        if (csv_.output().failed() || session_.record_failed()) return 1;
        return interrupt_.interrupted() ? 128 + interrupt_.signal_number() : 1;
    }

  private:
    enum class Outcome { kGoOn, kEnd, kPortFailed };

    Outcome read_once() {
        double value = 0.0;
        std::array<char, MAX_BYTE> unit{};
        const int code = tavrin_meas_read(session_.id(), &value, unit.data());
        const auto now = Clock::now();
        progress_.clear();
        if (code != 0 && tavrin_serial_last_detail(nullptr, 0) == TAVRIN_SERIAL_REPLAY_END) {
            return recording_ended();
        }
        if (options_.reconnect && port_failed(code)) {
            return note_port_failure(code, now) ? Outcome::kPortFailed : Outcome::kEnd;
        }
        const char* verdict = "";
        if (options_.limits) {
            const bool pass = code == 0 && !is_overload(value) &&
                              ohms_per_unit(unit.data()) != 0.0 &&
                              options_.limits->pass(value * ohms_per_unit(unit.data()));
            summary_.add_verdict(pass);
            verdict = pass ? "PASS" : "FAIL";
        }
        const std::string word = *verdict != '\0' ? std::string("  ") + verdict : "";
        if (code == 0) {
            summary_.add(value, unit.data());
            print(local_time(now, false) + "  " + number(value, 7) + " " + unit.data() + word);
        } else {
            summary_.add_failure(code);
            print(local_time(now, false) + "  failed: " + describe_status(code) + word);
            // The full story once per code, not for every reading.
            if (reported_.insert(code).second) session_.report("reading", code);
        }
        if (publisher_ != nullptr) publish(now, code, value, unit.data(), verdict);
        if (csv_.is_open()) {
            const std::string source = session_.source().label();
            const std::string reading =
                code == 0 ? number(value, 10) + "," + unit.data() : std::string(",");
            csv_.output().line(local_time(now, true) + "," + reading + "," + std::to_string(code) +
                               "," + source + "," + verdict);
        }
        progress_.update(taken(), summary_.failures());
        if (report_log_failure() || stdout_.failed() || report_record_failure()) {
            return Outcome::kEnd;
        }
        return ends_the_run(code) ? Outcome::kEnd : Outcome::kGoOn;
    }

    // The replayed recording holds nothing more where the reading went on: it was cut short.
    // That is no reading; the run ends there and says so.
    Outcome recording_ended() {
        std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
        tavrin_serial_last_detail(detail.data(), static_cast<int>(detail.size()));
        recording_ended_ = true;
        const std::string text = "the recording ended after " + readings_text(taken());
        print(text);
        std::fprintf(stderr, "tavrin: %s: %s: %s\n", session_.where().c_str(), text.c_str(),
                     detail.data());
        csv_.output().line("# " + text + ": " + detail.data());
        return Outcome::kEnd;
    }

    // What a CSV of a replay says about it: the recording, and that the times are the replay's.
    static std::string replay_line(const RecordingNotes& replayed) {
        std::string line = "# replay of " + replayed.path;
        if (!replayed.meter.empty()) line += ", recorded from " + replayed.meter;
        return line + "; the times are the replay's";
    }

    // Says where the run stands; false when the output or the log cannot be written.
    bool note_port_failure(int code, Clock::time_point when) {
        const int serial = tavrin_serial_last_detail(nullptr, 0);
        std::string what = short_status(code);
        if (serial != 0 && serial != code) what += ", serial layer " + short_status(serial);
        print(local_time(when, false) + "  port failed: " + what);
        std::fprintf(stderr,
                     "tavrin: %s: the port failed; opening it again every second "
                     "(--reconnect)\n",
                     session_.where().c_str());
        csv_.output().line("# port failed at " + local_time(when, true) + ": " + what);
        return !report_log_failure() && !stdout_.failed();
    }

    // Opens the port and starts measuring again, once a second, until it works (true) or an
    // interrupt or a failed output ends the run (false).
    bool reconnect() {
        using namespace std::chrono;
        const auto lost = steady_clock::now();
        const bool on_terminal = isatty(STDERR_FILENO) != 0;
        for (long attempt = 1;; ++attempt) {
            if (interrupt_.wait_until(lost + attempt * seconds(1))) {
                if (on_terminal) std::fprintf(stderr, "\n");
                return false;
            }
            int rc = session_.reopen();
            if (rc == 0) rc = tavrin_meas_start(session_.id());
            const double waited = duration<double>(steady_clock::now() - lost).count();
            std::fprintf(stderr, "%stavrin: reconnect attempt %ld after %ld s: %s%s",
                         on_terminal ? "\r\033[K" : "", attempt, std::lround(waited),
                         rc == 0 ? "the meter is back" : short_status(rc).c_str(),
                         on_terminal && rc != 0 ? "" : "\n");
            std::fflush(stderr);
            if (rc != 0) continue;
            const std::string text = "reconnected at " + local_time(Clock::now(), true) +
                                     " after " + std::to_string(std::lround(waited)) + " s";
            print(local_time(Clock::now(), false) + "  " + text);
            csv_.output().line("# " + text);
            ++reconnections_;
            seconds_without_meter_ += waited;
            return !report_log_failure() && !stdout_.failed();
        }
    }

    fleet::RunMessage run_message(const std::string& start) {
        const fleet::PublishOptions& publish = *options_.publish;
        fleet::RunMessage run;
        run.run = publish_run_id_;
        run.station = publish.station;
        run.meter = publish.meter;
        run.group = session_.options().group;
        run.address = session_.options().address;
        run.tool = std::string("tavrin ") + TAVRIN_VERSION;
        run.start = start;
        run.where = session_.where();
        run.line = session_.line_settings();
        if (options_.limits) run.limits = options_.limits->text;
        run.source = session_.source().label();
        return run;
    }

    void publish(Clock::time_point when, int code, double value, const char* unit,
                 const char* verdict) {
        const fleet::PublishOptions& publish = *options_.publish;
        fleet::ReadingMessage reading;
        reading.station = publish.station;
        reading.meter = publish.meter;
        reading.group = session_.options().group;
        reading.address = session_.options().address;
        reading.run = publish_run_id_;
        reading.seq = ++published_seq_;
        reading.time = fleet::utc_time(when);
        if (code == 0) {
            reading.value = value;
            reading.unit = unit;
        }
        reading.status = code;
        reading.status_name = std::string(status_name(code));
        reading.verdict = verdict;
        reading.source = session_.source().label();
        publisher_->reading(reading);
    }

    // The run's end retained for consumers, then the last messages out; a reading that never
    // reached the broker fails the run.
    void finish_publishing(int stopped, std::vector<std::string>* lines) {
        fleet::RunMessage run = run_message(run_start_);
        run.end = local_time(Clock::now(), true);
        run.ended = interrupt_.interrupted() || stdout_.failed() ? "interrupted"
                    : stopped != 0 || exit_status(stopped) == 1  ? "failed"
                                                                 : "complete";
        run.readings = published_seq_;
        publisher_->run(run);
        // A signal during the wait ends it; after one that ended the readings, a second quits.
        const bool interrupted_before = interrupt_.interrupted();
        const auto stop_waiting = [this, interrupted_before] {
            return !interrupted_before && interrupt_.interrupted();
        };
        if (!publisher_->finish(lines, stop_waiting)) {
            publish_failed_ = true;
            std::fprintf(stderr, "tavrin: --publish: %s\n", publisher_->failure().c_str());
        }
    }

    // A line on stdout, marked when the meter is the simulated one or a replay.
    void print(const std::string& text) {
        if (stdout_.failed()) return;
        if (!stdout_.line(text + session_.source().mark())) report_stdout_failure();
    }

    // True when the recording being made failed; says so once.
    bool report_record_failure() {
        if (!session_.record_failed()) return false;
        if (!record_failure_reported_) {
            std::fprintf(stderr, "tavrin: %s\n", session_.record_failure().c_str());
            record_failure_reported_ = true;
        }
        return true;
    }

    void report_stdout_failure() const {
        std::fprintf(stderr, "tavrin: %s%s\n", stdout_.failure().c_str(),
                     stdout_.error() == EPIPE ? ": the reader of the output has gone" : "");
    }

    // True when the log failed; says so once.
    bool report_log_failure() {
        if (!csv_.output().failed()) return false;
        if (!log_failure_reported_) {
            const bool gone = csv_.on_stdout() && csv_.output().error() == EPIPE;
            std::fprintf(stderr, "tavrin: %s%s\n", csv_.output().failure().c_str(),
                         gone ? ": the reader of the output has gone" : "");
            log_failure_reported_ = true;
        }
        return true;
    }

    // The log's last line for a run that did not end by itself.
    std::string end_reason() const {
        if (interrupt_.interrupted()) {
            return "# interrupted: " + signal_name(interrupt_.signal_number()) + " at " +
                   local_time(interrupt_.when(), true);
        }
        if (stdout_.error() == EPIPE)
            return "# interrupted: SIGPIPE at " + local_time(Clock::now(), true);
        if (stdout_.failed()) return "# failed: " + stdout_.failure();
        if (session_.record_failed()) return "# failed: " + session_.record_failure();
        return {};
    }

    // The reader of stdout went away: the stdout lines, or the log when it is on stdout.
    bool reader_gone() const {
        return (stdout_.failed() && stdout_.error() == EPIPE) ||
               (csv_.on_stdout() && csv_.output().error() == EPIPE);
    }

    int exit_status(int stopped) const {
        const bool log_gone = csv_.on_stdout() && csv_.output().error() == EPIPE;
        if ((csv_.output().failed() && !log_gone) ||
            (stdout_.failed() && stdout_.error() != EPIPE) || session_.record_failed()) {
            return 1;
        }
        if (interrupt_.interrupted()) return 128 + interrupt_.signal_number();
        if (publish_failed_) return 1;
        if (reader_gone()) return 128 + SIGPIPE;
        // Against limits an overrange (an open circuit among them) is the part's FAIL, not the
        // station's failure.
        const long overrange = options_.limits ? summary_.failures_with(TAVRIN_ERR_OVERRANGE) : 0;
        if (summary_.failures() - overrange != 0 || stopped != 0 || recording_ended_) return 1;
        if (summary_.limit_failures() != 0) return 3;
        return 0;
    }

    MeterSession& session_;
    const MeasureOptions& options_;
    CsvLog& csv_;
    const InterruptWatch& interrupt_;
    CheckedOutput stdout_;  // the lines for people: stdout, or stderr when the log is on stdout
    Progress progress_;
    Summary summary_;
    std::set<int> reported_;
    bool log_failure_reported_ = false;
    bool record_failure_reported_ = false;
    bool recording_ended_ = false;  // a replay whose recording was cut short
    fleet::Publisher* publisher_;
    std::string publish_run_id_ = new_run_id();
    std::string run_start_;
    std::int64_t published_seq_ = 0;
    bool publish_failed_ = false;
    long reconnections_ = 0;
    double seconds_without_meter_ = 0.0;
};

// A replay goes at the driver's speed (the recorded pace is the replay backend's, with
// --recorded-pace) and ends where its recording says it does.
MeasureOptions replay_options(const MeasureOptions& options, const RecordingNotes& replayed) {
    MeasureOptions replay = options;
    replay.interval = 0.0;
    if (replayed.readings && (replay.count == 0 || replay.count > *replayed.readings)) {
        replay.count = *replayed.readings;
    }
    return replay;
}

// What a second signal leaves in the log once the meter was told to stop: the truth of that
// moment, not "the meter was not stopped".
void mark_after_stop(InterruptWatch& interrupt, int fd, int stopped, bool publishing) {
    const std::string stop =
        stopped == 0 ? "the meter had been stopped"
                     : "the meter did not confirm the stop (" + short_status(stopped) + ")";
    interrupt.mark_on_quit(fd,
                           "# interrupted: a second signal quit at once" +
                               std::string(publishing ? " while the last readings went to the "
                                                        "broker"
                                                      : "") +
                               "; " + stop + "\n",
                           "tavrin: quit at once: " + stop + "\n");
}

// After the meter is open: the log's header, the meter's identity, INIT, the readings, ABORT.
int measure_open_meter(MeterSession& session, const MeasureOptions& options, CsvLog& csv,
                       InterruptWatch& interrupt, fleet::Publisher* publisher,
                       const std::string& start) {
    Run run(session, options, csv, interrupt, publisher);
    if (!csv.begin()) {
        std::fprintf(stderr, "tavrin: %s\n", csv.output().failure().c_str());
        return 1;
    }
    if (!run.write_header(start)) return 1;
    session.identify();
    run.announce();
    if (interrupt.interrupted()) {
        // During the identity's exchange: nothing was started, nothing needs stopping.
        session.note("# end: 0 readings");
        session.close();
        return run.finish(0);
    }
    if (const int rc = tavrin_meas_start(session.id()); rc != 0) {
        session.report("INIT", rc);
        interrupt.mark_on_quit(csv.fd(),
                               "# interrupted: a second signal quit at once; the meter had not "
                               "started measuring (INIT failed)\n",
                               "tavrin: quit at once: the meter had not started measuring\n");
        session.note("# end: 0 readings");
        session.close();
        return run.not_started(rc);
    }
    run.loop();
    const int stopped = tavrin_meas_stop(session.id());
    mark_after_stop(interrupt, csv.fd(), stopped, publisher != nullptr);
    session.note("# end: " + readings_text(run.taken()));
    session.close();
    return run.finish(stopped);
}

}  // namespace

int run_measure(const MeterOptions& meter, const MeasureOptions& options, std::int64_t start_ns) {
    InterruptWatch interrupt(stopping_notice(meter.timeout));
    const std::string start = local_time(Clock::now(), true);
    CsvLog csv;
    if (!options.csv.empty()) {
        if (const int rc = csv.open(options.csv, options.csv_mode); rc != 0) return rc;
    }
    // The broker is reached, or the run refused, before the meter is touched.
    std::unique_ptr<fleet::Publisher> publisher;
    if (options.publish) {
        std::string error;
        publisher = fleet::connect_publisher(*options.publish, &error);
        if (!publisher) {
            std::fprintf(stderr, "tavrin: --publish: %s\n", error.c_str());
            csv.abandon();
            return 1;
        }
    }
    MeterSession session(meter, start_ns);
    if (const int rc = session.open(); rc != 0) {
        session.report("opening the meter", rc);
        csv.abandon();
        return 1;
    }
    interrupt.mark_on_quit(csv.fd(),
                           "# interrupted: a second signal quit at once; the meter "
                           "was not stopped\n");
    const MeasureOptions effective =
        session.replayed() != nullptr ? replay_options(options, *session.replayed()) : options;
    return measure_open_meter(session, effective, csv, interrupt, publisher.get(), start);
}

}  // namespace tavrin::tool
