// Soak under line faults: many measurement reads against the simulator (block check on,
// unpaced) while it damages its answer blocks and drops bytes. Three runs:
//   seen:  1% of blocks with one bit of the low seven flipped (the check always sees it)
//   two:   1% of blocks with the same bit flipped in two bytes (the check cannot see it)
//   bit7:  1% of blocks with bit 7 of one byte flipped (the check cannot see it)
// each with 0.5% of the meter's bytes dropped.
//
// The host's side of the wire is traced, so every answer block the driver accepted (the bytes
// before its ACK) is known and sorted: intact (as the undamaged meter sends it) or damaged in a
// way its check character cannot show. The driver is at fault, and the program fails, when it
// accepts a block whose check character is wrong, returns a wrong value or a failure although
// every answer it accepted was intact, returns an uncatalogued code, or takes longer than its
// time-outs allow. Wrong values from answers the check cannot tell from good ones are counted
// and reported: that is what the block check does not protect.
//   tavrin_soak [--reads 10000] [--timeout 0.1] [--seed 1] [--drop-rate 0.005]
//               [--runs seen,two,bit7]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "meas_read_codes.h"
#include "serial/backend.h"
#include "serial/serial.h"
#include "soak_kit.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"
#include "wire.h"

namespace {

namespace sim = tavrin::sim;
namespace serial = tavrin::serial;
namespace wire = tavrin::test::wire;

using soak_kit::kOhms;
using soak_kit::kPort;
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
    double drop_rate = 0.005;
    std::string runs = "seen,two,bit7";
};

struct Run {
    const char* name;
    const char* what;
    sim::Corruption mode;
};

constexpr Run kRuns[] = {
    {"seen", "one bit of the low seven flipped in 1% of blocks", sim::Corruption::kLow7},
    {"two", "the same bit flipped in two bytes of 1% of blocks", sim::Corruption::kTwoBytes},
    {"bit7", "bit 7 of one byte flipped in 1% of blocks", sim::Corruption::kBit7},
};

// The answer blocks the driver accepted during a read: what it received since its previous
// write, each time it writes a lone ACK.
class AcceptedBlocks {
  public:
    AcceptedBlocks() { serial::set_trace(&AcceptedBlocks::hook, this); }
    ~AcceptedBlocks() { serial::set_trace(nullptr, nullptr); }
    AcceptedBlocks(const AcceptedBlocks&) = delete;
    AcceptedBlocks& operator=(const AcceptedBlocks&) = delete;

    void clear() {
        blocks_.clear();
        since_write_.clear();
    }
    const std::vector<std::string>& blocks() const { return blocks_; }

  private:
    static void hook(void* self, int /*port*/, serial::Direction direction,
                     const std::uint8_t* bytes, std::size_t count, std::int64_t /*time_ns*/) {
        auto& me = *static_cast<AcceptedBlocks*>(self);
        if (direction == serial::Direction::kIn) {
            me.since_write_.append(reinterpret_cast<const char*>(bytes), count);
        } else if (direction == serial::Direction::kOut) {
            if (count == 1 && bytes[0] == ACK) me.blocks_.push_back(me.since_write_);
            me.since_write_.clear();
        }
    }

    std::vector<std::string> blocks_;
    std::string since_write_;
};

// The text of an accepted block (block start, text, ETX, check character), and whether its
// check character matches it.
struct Block {
    std::string text;
    bool check_ok = false;
};

Block parse_block(const std::string& b) {
    Block block;
    if (b.size() < 3 || b[b.size() - 2] != wire::control::kEtx) return block;
    block.text = b.substr(1, b.size() - 3);
    block.check_ok = b.back() == wire::check_character(block.text + wire::control::kEtx);
    return block;
}

struct Outcome {
    std::map<int, long> codes;
    long wrong_successes = 0;  // all of them: what the caller would have been given
    long wrong_unseen = 0;     // of those, from answers damaged where the check cannot see
    long failures_unseen = 0;  // failures caused by such answers
    long bad_check_accepted = 0;
    long wrong_from_intact = 0;
    long failures_from_intact = 0;
    long uncatalogued = 0;
    long too_long = 0;
    double longest = 0.0;
    std::vector<std::string> wrong_examples;
    sim::FaultCounts faults{};

    bool driver_at_fault() const {
        return bad_check_accepted + wrong_from_intact + failures_from_intact + uncatalogued +
                   too_long >
               0;
    }
};

// Sorts one read's result by what the driver accepted; intact holds the undamaged answers.
void judge(int rc, double value, const char* unit, const std::vector<std::string>& accepted,
           const std::set<std::string>& intact, Outcome& out) {
    ++out.codes[rc];
    bool damaged = false;
    for (const std::string& b : accepted) {
        const Block block = parse_block(b);
        if (!block.check_ok) ++out.bad_check_accepted;
        damaged = damaged || !intact.contains(block.text);
    }
    if (rc != 0 && !tavrin::test::is_meas_read_code(rc)) ++out.uncatalogued;
    const bool wrong = rc == 0 && (std::fabs(value - kShownValue) > 1e-9 || kShownUnit != unit);
    if (wrong) {
        ++out.wrong_successes;
        ++(damaged ? out.wrong_unseen : out.wrong_from_intact);
        if (out.wrong_examples.size() < 4) {
            char line[48];
            std::snprintf(line, sizeof line, "%.6g %s", value, unit);
            out.wrong_examples.emplace_back(line);
        }
    }
    // Only the line's faults can make the read fail in these ways: the meter measures and is in
    // range, so an intact conversation gives none of them.
    if (rc >= TAVRIN_ERR_NOT_MEASURING && rc <= TAVRIN_ERR_BAD_ANSWER) {
        ++(damaged ? out.failures_unseen : out.failures_from_intact);
    }
}

// The undamaged answers, from a few reads with the faults off (both unit modes).
std::set<std::string> intact_answers(sim::Server& server, int id) {
    AcceptedBlocks trace;
    std::set<std::string> intact;
    for (int i = 0; i < 4; ++i) {
        server.set_unit_mark(i % 2 == 0);
        double value = 0.0;
        char unit[8] = "";
        if (const int rc = tavrin_meas_read(id, &value, unit)) {
            std::fprintf(stderr, "soak: a read without faults failed: %d\n", rc);
            std::exit(2);
        }
    }
    for (const std::string& b : trace.blocks())
        intact.insert(parse_block(b).text);
    return intact;
}

int open_meter_or_exit(sim::Server& server, double timeout) {
    const int id = soak_kit::open_meter(server.path(), 19200, timeout);
    if (id <= 0) {
        std::fprintf(stderr, "soak: cannot open and start the simulated meter: %d\n", -id);
        std::exit(2);
    }
    return id;
}

// One soak run: a fresh simulator, the driver opened on it, the reads under the run's faults.
Outcome soak(const Config& config, const Run& run) {
    sim::Server server(soak_kit::meter_options(config.seed));
    server.start();
    const int id = open_meter_or_exit(server, config.timeout);
    const std::set<std::string> intact = intact_answers(server, id);

    sim::Faults faults;
    faults.corrupt.rate = 0.01;
    faults.corrupt_mode = run.mode;
    faults.drop.rate = config.drop_rate;
    server.set_faults(faults);
    server.reset_stats();

    Outcome out;
    AcceptedBlocks trace;
    const double bound = kTimeoutsPerRead * config.timeout + kMarginSeconds;
    for (int i = 0; i < config.reads; ++i) {
        // Both read paths: the value with its unit mark, and the value in ohm with the range.
        server.set_unit_mark(i % 2 == 0);
        double value = -1.0;
        char unit[8] = "none";
        trace.clear();
        const double start = soak_kit::now_seconds();
        const int rc = tavrin_meas_read(id, &value, unit);
        const double took = soak_kit::now_seconds() - start;
        out.longest = std::max(out.longest, took);
        if (took > bound) ++out.too_long;
        judge(rc, value, unit, trace.blocks(), intact, out);
    }
    out.faults = server.stats().faults;
    tavrin_close(id);
    server.stop();
    tavrin_serial_set_device(kPort, nullptr);
    return out;
}

// Prints the run's figures; returns false when the driver was at fault.
bool report(const Config& config, const Run& run, const Outcome& out) {
    std::printf("run %s: %s, %.2f%% of the meter's bytes dropped\n", run.name, run.what,
                config.drop_rate * 100);
    std::printf("  faults injected: %llu blocks damaged, %llu bytes dropped\n",
                soak_kit::injected(out.faults, sim::FaultKind::kCorrupt),
                soak_kit::injected(out.faults, sim::FaultKind::kDrop));
    for (const auto& [code, count] : out.codes)
        std::printf("  status %4d: %6ld reads\n", code, count);
    std::printf(
        "  wrong values returned with status 0: %ld (from answers the check cannot tell "
        "from good ones: %ld)",
        out.wrong_successes, out.wrong_unseen);
    for (std::size_t i = 0; i < out.wrong_examples.size(); ++i)
        std::printf("%s%s", i == 0 ? "; e.g. " : ", ", out.wrong_examples[i].c_str());
    std::printf("\n  failures 302..305 caused by such answers: %ld\n", out.failures_unseen);
    std::printf(
        "  longest read %.3f s (%.1f time-outs); reads above %.0f time-outs + %.1f s: "
        "%ld\n",
        out.longest, out.longest / config.timeout, kTimeoutsPerRead, kMarginSeconds, out.too_long);
    std::printf(
        "  driver faults: blocks accepted with a wrong check character %ld, wrong values "
        "from intact answers %ld, failures from intact answers %ld, uncatalogued codes "
        "%ld\n",
        out.bad_check_accepted, out.wrong_from_intact, out.failures_from_intact, out.uncatalogued);
    std::printf("  %s\n", out.driver_at_fault() ? "FAIL" : "PASS");
    return !out.driver_at_fault();
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tavrin_soak [--reads N] [--timeout S] [--seed N] [--drop-rate P] "
                 "[--runs seen,two,bit7]\n");
    std::exit(2);
}

Config parse(int argc, char** argv) {
    Config c;
    if (argc % 2 == 0) usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--reads") {
            c.reads = std::atoi(argv[i + 1]);
        } else if (name == "--timeout") {
            c.timeout = std::atof(argv[i + 1]);
        } else if (name == "--seed") {
            c.seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (name == "--drop-rate") {
            c.drop_rate = std::atof(argv[i + 1]);
        } else if (name == "--runs") {
            c.runs = argv[i + 1];
        } else {
            usage();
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
        const double start = soak_kit::now_seconds();
        const Outcome out = soak(config, run);
        ok = report(config, run, out) && ok;
        std::printf("  (%.1f s)\n", soak_kit::now_seconds() - start);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
