#include "measure.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>

#include "interrupt.h"
#include "stats.h"
#include "tavrin.h"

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

    // Readings until the count is reached, an interrupt, or a failure that ends the run.
    void loop(const InterruptWatch& interrupt) {
        const auto first = std::chrono::steady_clock::now();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.interval));
        for (long i = 0; options_.count == 0 || i < options_.count; ++i) {
            if (interrupt.wait_until(first + i * interval)) break;
            if (!read_once()) break;
        }
        progress_.clear();
    }

    void finish() {
        const auto lines = summary_.lines();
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
    bool read_once() {
        double value = 0.0;
        std::array<char, MAX_BYTE> unit{};
        const int code = tavrin_meas_read(session_.id(), &value, unit.data());
        const auto now = Clock::now();
        progress_.clear();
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
        return !ends_the_run(code);
    }

    MeterSession& session_;
    const MeasureOptions& options_;
    std::FILE* csv_;
    Progress progress_;
    Summary summary_;
    std::set<int> reported_;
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
