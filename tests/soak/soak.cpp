// Soak under line faults: many measurement reads against the simulator (block check on,
// unpaced) while it damages its answer blocks and drops bytes. Three runs:
//   seen:    1% of blocks with one flipped bit among the low seven (the check always sees it)
//   two:     1% of blocks with the same bit flipped in two bytes (the check cannot see it)
//   bit7:    1% of blocks with bit 7 of one byte flipped (the check cannot see it)
// each with 0.5% of the meter's bytes dropped. The seen run must give no read that returns 0
// with a value other than the simulated one, only catalogued codes, and no read longer than
// its time-outs allow; it fails the program otherwise. The other two report how many wrong
// values pass as success.
//   tavrin_soak [--reads 10000] [--timeout 0.1] [--seed 1] [--runs seen,two,bit7]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serial/backend.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace {

namespace sim = tavrin::sim;

constexpr int kPort = 1;
constexpr double kOhms = 0.012345;
constexpr double kShownValue = 12.345;  // in mOHM, with or without the unit mark
constexpr std::string_view kShownUnit = "mOHM";
// A read makes at most four queries; the failing one can wait twice (block start and text) and
// each successful one once (its trailing byte): five time-outs. The margin covers a loaded host.
constexpr double kTimeoutsPerRead = 5.0;
constexpr double kMarginSeconds = 1.0;

struct Config {
    int reads = 10000;
    double timeout = 0.1;
    std::uint64_t seed = 1;
    std::string runs = "seen,two,bit7";
};

struct Run {
    const char* name;
    const char* what;
    sim::Corruption mode;
    bool check_sees;
};

constexpr Run kRuns[] = {
    {"seen", "one bit of the low seven flipped in 1% of blocks", sim::Corruption::kLow7, true},
    {"two", "the same bit flipped in two bytes of 1% of blocks", sim::Corruption::kTwoBytes, false},
    {"bit7", "bit 7 of one byte flipped in 1% of blocks", sim::Corruption::kBit7, false},
};

bool catalogued(int rc) {
    switch (rc) {
        case TAVRIN_ERR_WRITE:
        case TAVRIN_ERR_READ:
        case TAVRIN_ERR_RETRIES:
        case TAVRIN_ERR_REFUSED:
        case TAVRIN_ERR_NOT_MEASURING:
        case TAVRIN_ERR_OVERRANGE:
        case TAVRIN_ERR_RANGE:
        case TAVRIN_ERR_BAD_ANSWER:
            return true;
        default:
            return false;
    }
}

double now_seconds() {
    return static_cast<double>(tavrin::serial::monotonic_ns()) / 1e9;
}

struct Outcome {
    std::map<int, long> codes;
    long wrong_successes = 0;
    long uncatalogued = 0;
    long too_long = 0;
    double longest = 0.0;
    std::vector<std::string> wrong_examples;
    sim::FaultCounts faults{};
};

// One soak run: a fresh simulator with the run's faults, the driver opened on it, the reads.
Outcome soak(const Config& config, const Run& run) {
    sim::Options options;
    options.addresses = {sim::Address{1, 2}};
    options.model.resistance = kOhms;
    options.seed = config.seed;
    options.faults.corrupt.rate = 0.01;
    options.faults.corrupt_mode = run.mode;
    options.faults.drop.rate = 0.005;
    sim::Server server(options);
    server.start();
    tavrin_serial_set_device(kPort, server.path().c_str());

    Outcome out;
    int id = 0;
    int rc = tavrin_init(kPort, 19200, config.timeout, 1, 1, 2, 0, &id);
    // Starting may itself meet a dropped byte; a few tries are enough.
    for (int tries = 0; rc == 0 && tries < 20; ++tries) {
        if ((rc = tavrin_meas_start(id)) != TAVRIN_ERR_READ) break;
    }
    if (rc != 0) {
        std::fprintf(stderr, "soak: cannot open and start the simulated meter: %d\n", rc);
        std::exit(2);
    }
    server.reset_stats();
    const double bound = kTimeoutsPerRead * config.timeout + kMarginSeconds;
    for (int i = 0; i < config.reads; ++i) {
        // Both read paths: the value with its unit mark, and the value in ohm with the range.
        server.set_unit_mark(i % 2 == 0);
        double value = -1.0;
        char unit[8] = "none";
        const double start = now_seconds();
        rc = tavrin_meas_read(id, &value, unit);
        const double took = now_seconds() - start;
        out.longest = std::max(out.longest, took);
        if (took > bound) ++out.too_long;
        ++out.codes[rc];
        if (rc == 0 && (std::fabs(value - kShownValue) > 1e-9 || kShownUnit != unit)) {
            ++out.wrong_successes;
            if (out.wrong_examples.size() < 5) {
                char line[64];
                std::snprintf(line, sizeof line, "%.6g %s", value, unit);
                out.wrong_examples.emplace_back(line);
            }
        }
        if (rc != 0 && !catalogued(rc)) ++out.uncatalogued;
    }
    out.faults = server.stats().faults;
    tavrin_close(id);
    server.stop();
    tavrin_serial_set_device(kPort, nullptr);
    return out;
}

// Prints the run's figures; returns false when a run the check sees broke a target.
bool report(const Config& config, const Run& run, const Outcome& out) {
    std::printf("run %s: %s, 0.5%% of the meter's bytes dropped\n", run.name, run.what);
    std::printf("  faults injected: %llu blocks damaged, %llu bytes dropped\n",
                static_cast<unsigned long long>(
                    out.faults[static_cast<std::size_t>(sim::FaultKind::kCorrupt)]),
                static_cast<unsigned long long>(
                    out.faults[static_cast<std::size_t>(sim::FaultKind::kDrop)]));
    for (const auto& [code, count] : out.codes)
        std::printf("  status %4d: %6ld reads\n", code, count);
    std::printf("  wrong values returned with status 0: %ld", out.wrong_successes);
    for (const std::string& e : out.wrong_examples)
        std::printf("%s %s", &e == &out.wrong_examples.front() ? "  e.g." : ",", e.c_str());
    std::printf(
        "\n  uncatalogued codes: %ld; longest read %.3f s (%.1f time-outs), %ld above "
        "%.1f time-outs + %.1f s\n",
        out.uncatalogued, out.longest, out.longest / config.timeout, out.too_long, kTimeoutsPerRead,
        kMarginSeconds);
    if (!run.check_sees) return true;
    const bool ok = out.wrong_successes == 0 && out.uncatalogued == 0 && out.too_long == 0;
    std::printf("  %s\n", ok ? "PASS" : "FAIL");
    return ok;
}

Config parse(int argc, char** argv) {
    Config c;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--reads")
            c.reads = std::atoi(argv[i + 1]);
        else if (name == "--timeout")
            c.timeout = std::atof(argv[i + 1]);
        else if (name == "--seed")
            c.seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (name == "--runs")
            c.runs = argv[i + 1];
        else {
            std::fprintf(stderr,
                         "usage: tavrin_soak [--reads N] [--timeout S] [--seed N] "
                         "[--runs seen,two,bit7]\n");
            std::exit(2);
        }
    }
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    const Config config = parse(argc, argv);
    std::printf(
        "soak: %d reads per run, block check on, unpaced simulator, time-out %.3f s, "
        "seed %llu\n",
        config.reads, config.timeout, static_cast<unsigned long long>(config.seed));
    bool ok = true;
    for (const Run& run : kRuns) {
        if (config.runs.find(run.name) == std::string::npos) continue;
        const double start = now_seconds();
        const Outcome out = soak(config, run);
        ok = report(config, run, out) && ok;
        std::printf("  (%.1f s)\n", now_seconds() - start);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
