#include "measure.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>

#include "interrupt.h"
#include "messages.h"
#include "stats.h"
#include "tavrin.h"
#include "tavrin_serial.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "unknown"
#endif

namespace tavrin::tool {
namespace {

using Clock = std::chrono::system_clock;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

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

class Run {
  public:
    Run(MeterSession& session, const MeasureOptions& options, std::FILE* csv)
        : session_(session),
          options_(options),
          csv_(csv),
          // The trace's lines own stderr when it is on.
          progress_((isatty(STDOUT_FILENO) == 0 || csv != nullptr) && !session.options().trace,
                    options.count) {}

    void write_header(const std::string& start) {
        if (csv_ == nullptr) return;
        std::fprintf(csv_, "# tavrin %s measure\n", TAVRIN_VERSION);
        std::fprintf(csv_, "# start: %s\n", start.c_str());
        std::fprintf(csv_, "# meter: %s\n", session_.where().c_str());
        std::fprintf(csv_, "# line: %s\n", session_.line_settings().c_str());
        std::fprintf(csv_, "time,value,unit,status\n");
        std::fflush(csv_);
    }

    // Readings until the count is reached, an interrupt, or a failure that ends the run. With
    // --reconnect a port failure is no reading: the same reading is taken once the port is back.
    void loop(const InterruptWatch& interrupt) {
        auto first = std::chrono::steady_clock::now();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.interval));
        for (long i = 0; options_.count == 0 || i < options_.count; ++i) {
            if (interrupt.wait_until(first + i * interval)) break;
            const Outcome outcome = read_once();
            if (outcome == Outcome::kPortFailed) {
                if (!reconnect(interrupt)) break;
                first = std::chrono::steady_clock::now() - i * interval;
                --i;
                continue;
            }
            if (outcome == Outcome::kEnd) break;
        }
        progress_.clear();
    }

    void finish() {
        auto lines = summary_.lines();
        if (reconnections_ > 0) {
            lines.push_back("reconnected: " + std::to_string(reconnections_) + " time" +
                            (reconnections_ == 1 ? "" : "s") + ", " +
                            std::to_string(std::lround(seconds_without_meter_)) +
                            " s without the meter");
        }
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        if (csv_ == nullptr) return;
        for (const std::string& line : lines)
            std::fprintf(csv_, "# %s\n", line.c_str());
        std::fflush(csv_);
    }

    const Summary& summary() const { return summary_; }

  private:
    enum class Outcome { kGoOn, kEnd, kPortFailed };

    Outcome read_once() {
        double value = 0.0;
        std::array<char, MAX_BYTE> unit{};
        const int code = tavrin_meas_read(session_.id(), &value, unit.data());
        const auto now = Clock::now();
        progress_.clear();
        if (options_.reconnect && port_failed(code)) {
            note_port_failure(code, now);
            return Outcome::kPortFailed;
        }
        if (code == 0) {
            summary_.add(value, unit.data());
            std::printf("%s  %.7g %s\n", local_time(now, false).c_str(), value, unit.data());
        } else {
            summary_.add_failure(code);
            std::printf("%s  failed: %s\n", local_time(now, false).c_str(),
                        describe_status(code).c_str());
            // The full story once per code, not for every reading.
            if (reported_.insert(code).second) session_.report("reading", code);
        }
        std::fflush(stdout);
        if (csv_ != nullptr) {
            if (code == 0) {
                std::fprintf(csv_, "%s,%.10g,%s,0\n", local_time(now, true).c_str(), value,
                             unit.data());
            } else {
                std::fprintf(csv_, "%s,,,%d\n", local_time(now, true).c_str(), code);
            }
            std::fflush(csv_);
        }
        progress_.update(summary_.readings() + summary_.failures(), summary_.failures());
        return ends_the_run(code) ? Outcome::kEnd : Outcome::kGoOn;
    }

    void csv_comment(const std::string& text) {
        if (csv_ == nullptr) return;
        std::fprintf(csv_, "# %s\n", text.c_str());
        std::fflush(csv_);
    }

    void note_port_failure(int code, Clock::time_point when) {
        const int serial = tavrin_serial_last_detail(nullptr, 0);
        std::string what = short_status(code);
        if (serial != 0 && serial != code) what += ", serial layer " + short_status(serial);
        std::printf("%s  port failed: %s\n", local_time(when, false).c_str(), what.c_str());
        std::fflush(stdout);
        std::fprintf(stderr,
                     "tavrin: %s: the port failed; opening it again every second "
                     "(--reconnect)\n",
                     session_.where().c_str());
        csv_comment("port failed at " + local_time(when, true) + ": " + what);
    }

    // Opens the port and starts measuring again, once a second, until it works (true) or an
    // interrupt comes (false).
    bool reconnect(const InterruptWatch& interrupt) {
        using namespace std::chrono;
        const auto lost = steady_clock::now();
        const bool on_terminal = isatty(STDERR_FILENO) != 0;
        for (long attempt = 1;; ++attempt) {
            if (interrupt.wait_until(lost + attempt * seconds(1))) {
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
            std::printf("%s  %s\n", local_time(Clock::now(), false).c_str(), text.c_str());
            std::fflush(stdout);
            csv_comment(text);
            ++reconnections_;
            seconds_without_meter_ += waited;
            return true;
        }
    }

    MeterSession& session_;
    const MeasureOptions& options_;
    std::FILE* csv_;
    Progress progress_;
    Summary summary_;
    std::set<int> reported_;
    long reconnections_ = 0;
    double seconds_without_meter_ = 0.0;
};

}  // namespace

int run_measure(const MeterOptions& meter, const MeasureOptions& options, std::int64_t start_ns) {
    const InterruptWatch interrupt;
    const std::string start = local_time(Clock::now(), true);
    MeterSession session(meter, start_ns);
    if (const int rc = session.open(); rc != 0) {
        session.report("opening the meter", rc);
        return 1;
    }
    File csv;
    if (!options.csv.empty()) {
        csv.reset(std::fopen(options.csv.c_str(), "w"));
        if (!csv) {
            std::fprintf(stderr, "tavrin: cannot write %s: %s\n", options.csv.c_str(),
                         std::strerror(errno));
            return 2;
        }
    }
    Run run(session, options, csv.get());
    run.write_header(start);
    if (const int rc = tavrin_meas_start(session.id()); rc != 0) {
        session.report("INIT", rc);
        return 1;
    }
    run.loop(interrupt);
    const int stopped = tavrin_meas_stop(session.id());
    run.finish();
    if (stopped != 0) session.report("ABORT", stopped);
    return run.summary().failures() == 0 && stopped == 0 ? 0 : 1;
}

}  // namespace tavrin::tool
