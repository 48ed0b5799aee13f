// Wire efficiency: how long tavrin_meas_read takes against the time the line itself needs, that
// is the wire time of every byte exchanged (10 bits a byte at the simulator's pacing rate) plus
// the simulator's turnaround before each of its replies. Also the gap between the meter's last
// byte and the driver's next one, seen from the host (trace hook) and from the line (simulator).
// The floor (bench/floor.h) makes the same reads by hand against a second simulator with the
// same settings, in turns with the driver. The last rows hold the meter's bytes as a USB
// adapter's latency timer does, at 16 ms (the common default) and 1 ms (low latency).
//   tavrin_bench_wire [--reads 20] [--turnaround-ms 1.0]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <mutex>
#include <string_view>
#include <thread>

#include "bench_support.h"
#include "floor.h"

namespace {

namespace sim = tavrin::sim;
using bench::Summary;

// The simulator's dialogue reduced to when it wrote its last byte before the host's next bytes
// arrived: one gap per host transmission that follows a reply.
class LineGaps {
  public:
    void take(std::string_view line) {
        const double ms = std::atof(std::string(line.substr(0, line.find(" ms "))).c_str());
        const bool meter = line.find("meter <") != std::string_view::npos;
        const bool host = line.find("host  >") != std::string_view::npos;
        std::lock_guard lock(mu_);
        if (!armed_) return;
        if (meter) last_meter_ms_ = ms;
        if (host && last_meter_ms_ >= 0) {
            gaps_us_.push_back((ms - last_meter_ms_) * 1e3);
            last_meter_ms_ = -1;
        }
    }
    void arm() {
        std::lock_guard lock(mu_);
        armed_ = true;
        gaps_us_.clear();
        last_meter_ms_ = -1;
    }
    std::vector<double> gaps_us() {
        std::lock_guard lock(mu_);
        return gaps_us_;
    }

  private:
    std::mutex mu_;
    bool armed_ = false;
    double last_meter_ms_ = -1;
    std::vector<double> gaps_us_;
};

struct Result {
    double bytes_per_read = 0;
    Summary ideal_ms;
    Summary measured_ms;
    Summary ratio;
    Summary reaction_us;
    Summary driver_share;  // the driver's reaction time summed over a read, per line time
    Summary line_gap_us;
    Summary floor_measured_ms;
    Summary floor_ratio;
    Summary ratio_difference;  // driver's ratio less the floor's, read by read
};

int read_once(int id) {
    double value = 0.0;
    char unit[8] = "";
    return tavrin_meas_read(id, &value, unit);
}

// The floor's line on a simulator of its own, playing the driver's conversation.
class Floor {
  public:
    Floor(const sim::Options& options, bench::Rig& rig) : server_(options) {
        server_.start();
        line_ = std::make_unique<bench::FloorLine>(server_.path());
        if (!line_->ok()) bench::Rig::die("opening the floor's line", -1);
        bench::Script start;
        {
            bench::Recorder recorder;
            rig.start_measuring();
            start = recorder.script();
        }
        if (!line_->play(start, bench::Flush::kTcflush)) bench::Rig::die("the floor's INIT", -1);
        bench::Recorder recorder;
        if (const int rc = read_once(rig.id())) bench::Rig::die("tavrin_meas_read", rc);
        read_ = recorder.script();
    }
    // Seconds for one read, and the line time it needed.
    std::pair<double, double> read(double turnaround_s, int replies) {
        server_.reset_stats();
        const double start = bench::monotonic_seconds();
        if (!line_->play(read_, bench::Flush::kTcflush)) bench::Rig::die("the floor's read", -1);
        const double took = bench::monotonic_seconds() - start;
        const sim::Stats s = server_.stats();
        return {took, s.wire_seconds_received + s.wire_seconds_sent + replies * turnaround_s};
    }

  private:
    sim::Server server_;
    std::unique_ptr<bench::FloorLine> line_;
    bench::Script read_;
};

// Reads `reads` times at the paced rate, in turns with the floor; queries is 3 (unit mark) or
// 4 (range query as well). line_view: a second pass for the simulator's view of the gaps.
Result measure(int baud, int queries, double turnaround_ms, int reads, double latency_ms = 0,
               bool line_view = true) {
    sim::Options options = bench::meter_options(baud, queries == 3, turnaround_ms);
    options.latency = std::chrono::microseconds(static_cast<long>(latency_ms * 1000.0));
    const int replies_per_read = 3 * queries;  // ACK, answer block, trailing EOT per query
    Result result;
    std::vector<double> ideal;
    std::vector<double> measured;
    std::vector<double> ratio;
    std::vector<double> reaction;
    std::vector<double> share;
    std::vector<double> floor_measured;
    std::vector<double> floor_ratio;
    std::vector<double> difference;
    double bytes = 0;
    {
        bench::Rig rig(options, baud, 1.0);
        Floor floor(options, rig);
        bench::WireTrace trace;
        for (int i = 0; i < reads + 2; ++i) {
            const auto [floor_took, floor_line] = floor.read(turnaround_ms / 1e3, replies_per_read);
            rig.server().reset_stats();
            trace.clear();
            const double start = bench::monotonic_seconds();
            if (const int rc = read_once(rig.id())) bench::Rig::die("tavrin_meas_read", rc);
            const double took = bench::monotonic_seconds() - start;
            if (i < 2) continue;  // warm-up
            floor_measured.push_back(floor_took * 1e3);
            floor_ratio.push_back(floor_took / floor_line);
            const sim::Stats s = rig.server().stats();
            const double line = s.wire_seconds_received + s.wire_seconds_sent +
                                replies_per_read * turnaround_ms / 1e3;
            ideal.push_back(line * 1e3);
            measured.push_back(took * 1e3);
            ratio.push_back(took / line);
            difference.push_back(took / line - floor_took / floor_line);
            bytes += static_cast<double>(s.bytes_received + s.bytes_sent);
            const std::vector<double> r = trace.reaction_us();
            reaction.insert(reaction.end(), r.begin(), r.end());
            double reacting_us = 0;
            for (const double us : r)
                reacting_us += us;
            share.push_back(reacting_us / 1e6 / line);
        }
    }
    // A second pass with the simulator's dialogue on, which costs it time, for the line's view.
    LineGaps gaps;
    if (line_view) {
        bench::Rig rig(options, baud, 1.0, bench::kGroup, bench::kDevice,
                       [&gaps](std::string_view line) { gaps.take(line); });
        rig.start_measuring();
        gaps.arm();
        for (int i = 0; i < reads; ++i) {
            if (const int rc = read_once(rig.id())) bench::Rig::die("tavrin_meas_read", rc);
        }
    }
    result.bytes_per_read = bytes / reads;
    result.ideal_ms = bench::summarize(ideal);
    result.measured_ms = bench::summarize(measured);
    result.ratio = bench::summarize(ratio);
    result.reaction_us = bench::summarize(reaction);
    result.driver_share = bench::summarize(share);
    result.line_gap_us = bench::summarize(gaps.gaps_us());
    result.floor_measured_ms = bench::summarize(floor_measured);
    result.floor_ratio = bench::summarize(floor_ratio);
    result.ratio_difference = bench::summarize(difference);
    return result;
}

// The floor under the line gap: one byte from the host's side of a pty to a thread on the other
// side and back, without driver or simulator, with a pause before each like the gaps between
// bytes on a paced line (so the processors may sleep as they do there).
Summary pty_round_trip_us(int tries) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::thread echo([master, tries] {
        char c = 0;
        for (int i = 0; i < tries; ++i) {
            if (::read(master, &c, 1) != 1 || ::write(master, &c, 1) != 1) return;
        }
    });
    std::vector<double> trips;
    for (int i = 0; i < tries; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char c = 'x';
        const double start = bench::monotonic_seconds();
        if (::write(slave, &c, 1) != 1) break;
        pollfd p{slave, POLLIN, 0};
        if (::poll(&p, 1, 1000) != 1 || ::read(slave, &c, 1) != 1) break;
        trips.push_back((bench::monotonic_seconds() - start) * 1e6);
    }
    echo.join();
    ::close(slave);
    ::close(master);
    return bench::summarize(trips);
}

void print_row(int baud, int queries, const Result& r) {
    std::printf(
        "%-6d %-7d %6.0f %9.3f %9.3f %7.4f %7.4f | %6.1f %6.1f %8.1f %6.2f%% | %6.1f %7.1f | "
        "%9.3f %7.4f\n",
        baud, queries, r.bytes_per_read, r.ideal_ms.median, r.measured_ms.median, r.ratio.median,
        r.ratio.worst, r.reaction_us.median, r.reaction_us.p90, r.reaction_us.worst,
        r.driver_share.median * 100, r.line_gap_us.median, r.line_gap_us.worst,
        r.floor_measured_ms.median, r.floor_ratio.median);
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = bench::int_option(argc, argv, "--reads", 20);
    const double turnaround_ms = bench::real_option(argc, argv, "--turnaround-ms", 1.0);
    std::printf(
        "wire efficiency: tavrin_meas_read, block check on, simulator paced at the baud "
        "rate, turnaround %.3f ms, %d reads per row, in turns with the floor\n",
        turnaround_ms, reads);
    std::printf("%-6s %-7s %6s %9s %9s %7s %7s | %-22s %7s | %-14s | %-17s\n", "baud", "queries",
                "bytes", "line ms", "read ms", "ratio", "worst", "host reaction us", "driver",
                "line gap us", "floor");
    std::printf("%-6s %-7s %6s %9s %9s %7s %7s | %6s %6s %8s %7s | %6s %7s | %9s %7s\n", "", "", "",
                "", "median", "median", "", "median", "p90", "max", "share", "median", "max",
                "read ms", "ratio");
    for (const int baud : {9600, 19200}) {
        for (const int queries : {3, 4}) {
            const Result r = measure(baud, queries, turnaround_ms, reads);
            print_row(baud, queries, r);
            std::printf(
                "row: | wire ratio (read time / line time), %d baud, %s | %.4f | %.4f | "
                "%+.4f |\n",
                baud, queries == 3 ? "unit mark" : "no unit mark", r.ratio.median,
                r.floor_ratio.median, r.ratio_difference.median);
        }
    }
    std::printf("with a USB adapter's latency timer (simulator --latency-ms), 9600 baud:\n");
    for (const double latency : {16.0, 1.0}) {
        const Result r = measure(9600, 3, turnaround_ms, reads, latency, false);
        std::printf("latency %4.1f ms: ", latency);
        print_row(9600, 3, r);
        std::printf(
            "row: | read ms, 9600 baud, unit mark, adapter latency %.0f ms | %.1f | %.1f | "
            "%+.1f ms |\n",
            latency, r.measured_ms.median, r.floor_measured_ms.median,
            r.measured_ms.median - r.floor_measured_ms.median);
    }
    const Summary trip = pty_round_trip_us(200);
    std::printf(
        "pty round trip without driver or simulator (1 ms pauses): median %.1f us, p90 "
        "%.1f us, max %.1f us\n",
        trip.median, trip.p90, trip.worst);
    std::printf("target: ratio at most 1.02\n");
    return 0;
}
