// Soak over every transport: measurement reads against the simulator through a pty, through
// ser2net as raw TCP (tcp://) and through ser2net with RFC 2217 (rfc2217://), while the simulator
// answers NAK, refuses (EOT), stays silent and damages answer blocks, each at 1 %.
//
// The driver is at fault, and the program fails, when a read returns status 0 with anything but
// the simulator's true value and unit, returns a code outside the catalogue, or outlasts the
// time-outs it had to wait for (two per frame the simulator ignored) by more than 50 ms.
//   tavrin_soak_transports [--reads 100000] [--timeout 0.1] [--seed 1] [--transports
//   pty,tcp,rfc2217]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "meas_read_codes.h"
#include "ser2net.h"
#include "serial/serial.h"
#include "soak_kit.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace {

namespace sim = tavrin::sim;

using soak_kit::kOhms;
using soak_kit::kPort;
constexpr double kShownValue = 12.345;  // mOHM, with the unit mark or scaled by the range
constexpr std::string_view kShownUnit = "mOHM";
constexpr double kLatenessAllowed = 0.050;
// An ignored frame costs the host one time-out (the reply to a text frame) or two (the block
// start and the text of an answer).
constexpr int kTimeoutsPerSilentFrame = 2;

struct Config {
    long reads = 100000;
    double timeout = 0.1;
    std::uint64_t seed = 1;
    std::string transports = "pty,tcp,rfc2217";
};

struct Transport {
    const char* name;
    bool network;
    bool telnet;
};

constexpr Transport kTransports[] = {
    {"pty", false, false},
    {"tcp", true, false},
    {"rfc2217", true, true},
};

struct Outcome {
    std::map<int, long> codes;
    long wrong_values = 0;
    long uncatalogued = 0;
    long late = 0;
    double most_late = -1e9;  // the largest (duration - allowed time-outs), seconds
    double longest = 0.0;
    sim::FaultCounts faults{};
    bool at_fault() const { return wrong_values + uncatalogued + late > 0; }
};

std::uint64_t silent_frames(const sim::Server& server) {
    return server.stats().faults[static_cast<std::size_t>(sim::FaultKind::kSilent)];
}

sim::Faults soak_faults() {
    sim::Faults f;
    f.nak.rate = 0.01;
    f.refuse.rate = 0.01;
    f.silent.rate = 0.01;
    f.silent_frames = 1;
    f.corrupt.rate = 0.01;
    f.corrupt_mode = sim::Corruption::kLow7;
    return f;
}

void read_once(sim::Server& server, int id, long i, double timeout, Outcome& out) {
    server.set_unit_mark(i % 2 == 0);
    double value = -1.0;
    char unit[8] = "none";
    const std::uint64_t silent_before = silent_frames(server);
    const double start = soak_kit::now_seconds();
    const int rc = tavrin_meas_read(id, &value, unit);
    const double took = soak_kit::now_seconds() - start;
    const double allowed =
        static_cast<double>((silent_frames(server) - silent_before) * kTimeoutsPerSilentFrame) *
        timeout;
    ++out.codes[rc];
    out.longest = std::max(out.longest, took);
    out.most_late = std::max(out.most_late, took - allowed);
    if (took > allowed + kLatenessAllowed) ++out.late;
    if (!tavrin::test::is_meas_read_code(rc)) ++out.uncatalogued;
    if (rc == 0 && (std::fabs(value - kShownValue) > 1e-9 || kShownUnit != unit)) {
        ++out.wrong_values;
        std::printf("  wrong value with status 0: %.9g %s\n", value, unit);
    }
}

// One transport: a fresh simulator (and ser2net in front of it), the reads under the faults.
bool soak(const Config& config, const Transport& t, Outcome* out) {
    sim::Server server(soak_kit::meter_options(config.seed));
    server.start();
    std::unique_ptr<tavrin::test::Ser2net> ser2net;
    std::string device = server.path();
    if (t.network) {
        ser2net = std::make_unique<tavrin::test::Ser2net>(std::vector<tavrin::test::Ser2net::Line>{
            {t.telnet, server.path(), "chardelay: false"}});
        if (!ser2net->start()) {
            std::fprintf(stderr, "soak: ser2net did not start: %s\n", ser2net->log().c_str());
            return false;
        }
        device = ser2net->line(0).url();
    }
    const int id = soak_kit::open_meter(device, 9600, config.timeout);
    if (id <= 0) {
        std::fprintf(stderr, "soak: cannot open and start the meter on %s: %d\n", device.c_str(),
                     -id);
        return false;
    }
    server.set_faults(soak_faults());
    server.reset_stats();
    for (long i = 0; i < config.reads; ++i)
        read_once(server, id, i, config.timeout, *out);
    out->faults = server.stats().faults;
    tavrin_close(id);
    tavrin_serial_set_device(kPort, nullptr);
    if (ser2net) ser2net->stop();
    server.stop();
    return true;
}

bool report(const Config& config, const Transport& t, const Outcome& out, double seconds) {
    std::printf("transport %s: %ld reads in %.1f s\n", t.name, config.reads, seconds);
    std::printf(
        "  faults injected: %llu NAK, %llu refusals, %llu silent frames, %llu damaged "
        "blocks\n",
        soak_kit::injected(out.faults, sim::FaultKind::kNak),
        soak_kit::injected(out.faults, sim::FaultKind::kRefuse),
        soak_kit::injected(out.faults, sim::FaultKind::kSilent),
        soak_kit::injected(out.faults, sim::FaultKind::kCorrupt));
    for (const auto& [code, count] : out.codes)
        std::printf("  status %4d: %7ld reads\n", code, count);
    std::printf("  wrong values with status 0: %ld; uncatalogued codes: %ld\n", out.wrong_values,
                out.uncatalogued);
    std::printf(
        "  longest read %.3f s; most beyond its time-outs %.3f s; reads more than "
        "%.0f ms beyond: %ld\n",
        out.longest, out.most_late, kLatenessAllowed * 1000, out.late);
    std::printf("  %s\n", out.at_fault() ? "FAIL" : "PASS");
    return !out.at_fault();
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: tavrin_soak_transports [--reads N] [--timeout S] [--seed N] "
                 "[--transports pty,tcp,rfc2217]\n");
    std::exit(2);
}

Config parse(int argc, char** argv) {
    Config c;
    if (argc % 2 == 0) usage();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--reads") {
            c.reads = std::atol(argv[i + 1]);
        } else if (name == "--timeout") {
            c.timeout = std::atof(argv[i + 1]);
        } else if (name == "--seed") {
            c.seed = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (name == "--transports") {
            c.transports = argv[i + 1];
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
        "soak over transports: %ld reads each, block check on, time-out %.3f s, NAK, "
        "refusal, silence and damaged blocks at 1%% each, seed %llu\n",
        config.reads, config.timeout, static_cast<unsigned long long>(config.seed));
    bool ok = true;
    for (const Transport& t : kTransports) {
        if (config.transports.find(t.name) == std::string::npos) continue;
        if (t.network && !tavrin::test::Ser2net::available()) {
            std::printf("transport %s: skipped, ser2net is not installed (Debian: ser2net)\n",
                        t.name);
            continue;
        }
        Outcome out;
        const double start = soak_kit::now_seconds();
        const bool ran = soak(config, t, &out);
        ok = ran && report(config, t, out, soak_kit::now_seconds() - start) && ok;
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
