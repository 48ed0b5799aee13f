// Time-out precision: tavrin_send_scpi on a silent line (the simulator serves another address, so
// nobody answers) ends with 231 after one read time-out; how far past the time-out it returns.
// The floor, in turns with the driver on a silent line of its own, discards input, writes the
// same frame and waits once with ppoll for the whole time-out.
//   tavrin_bench_timeout [--tries 20]
#include <algorithm>

#include "bench_support.h"
#include "floor.h"

namespace sim = tavrin::sim;

namespace {

// Milliseconds past the requested time-out; a negative figure would mean a return before it.
struct Overshoot {
    bench::Summary driver;
    bench::Summary floor;
};

Overshoot overshoot_ms(double timeout, int tries) {
    sim::Options options = bench::meter_options(0, true);
    options.addresses = {sim::Address{0, 0}};
    bench::Rig rig(options, 9600, timeout);
    sim::Server floor_server(options);
    floor_server.start();
    bench::FloorLine floor(floor_server.path());
    if (!floor.ok()) bench::Rig::die("opening the floor's line", -1);
    char command[] = "INIT";
    bench::Script script;
    {
        // One untimed send yields the exact frame the driver writes. The recorder's scope closes
        // before the timed tries, so it is gone while they run.
        bench::Recorder recorder;
        tavrin_send_scpi(rig.id(), command);
        script = recorder.script();
    }
    if (script.steps.empty()) bench::Rig::die("recording the frame", -1);
    // This refers into script, which must stay alive and unchanged while the loop runs.
    const std::string& frame = script.steps.front().bytes;
    const auto timeout_ns = static_cast<long long>(timeout * 1e9);
    std::vector<double> driver;
    std::vector<double> hand;
    for (int i = 0; i < tries; ++i) {
        double start = bench::monotonic_seconds();
        const int rc = tavrin_send_scpi(rig.id(), command);
        double took = bench::monotonic_seconds() - start;
        // Only a read time-out makes a valid sample; any other result, success included, stops the
        // program.
        if (rc != TAVRIN_ERR_READ)
            bench::Rig::die("the silent line answered: tavrin_send_scpi", rc);
        // A call that took 0.0512 s with a time-out of 0.05 s counts as 1.2 ms.
        driver.push_back((took - timeout) * 1e3);

        // The clock also covers discarding and sending, because the driver's figure includes the
        // whole call. Taking turns lets a change in the machine's load touch both sides alike.
        start = bench::monotonic_seconds();
        floor.discard(bench::Flush::kTcflush);
        // receive must return 0, meaning that nothing came before the time-out.
        if (!floor.send(frame) || floor.receive(timeout_ns) != 0)
            bench::Rig::die("the floor's silent line", -1);
        took = bench::monotonic_seconds() - start;
        hand.push_back((took - timeout) * 1e3);
    }
    // The members are filled by position: driver first, then floor.
    return {bench::summarize(driver), bench::summarize(hand)};
}

}  // namespace

int main(int argc, char** argv) {
    // Fewer than three tries are raised to three.
    const int tries = std::max(3, bench::int_option(argc, argv, "--tries", 20));
    std::printf(
        "time-out precision: tavrin_send_scpi on a silent line, overshoot past the time-out in "
        "ms, in turns with the floor (one ppoll for the whole time-out)\n");
    std::printf("%-10s %6s | %8s %8s %8s | %8s %8s %8s\n", "time-out s", "tries", "driver", "p90",
                "max", "floor", "p90", "max");
    // Each try waits out the time-out twice, once per side, so 20 tries take about 50 s over the
    // three values.
    for (const double timeout : {0.05, 0.2, 1.0}) {
        const Overshoot o = overshoot_ms(timeout, tries);
        std::printf("%-10.2f %6d | %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f\n", timeout, tries,
                    o.driver.median, o.driver.p90, o.driver.worst, o.floor.median, o.floor.p90,
                    o.floor.worst);
        // The last group subtracts the finished summaries, median from median and so on, not try
        // from try: 0.30 against 0.10 prints +0.200.
        std::printf(
            "row: | time-out overshoot ms at %g s, median / p90 / max | %.3f / %.3f / "
            "%.3f | %.3f / %.3f / %.3f | %+.3f / %+.3f / %+.3f |\n",
            timeout, o.driver.median, o.driver.p90, o.driver.worst, o.floor.median, o.floor.p90,
            o.floor.worst, o.driver.median - o.floor.median, o.driver.p90 - o.floor.p90,
            o.driver.worst - o.floor.worst);
    }
    std::printf("target: overshoot under 2 ms\n");
    return 0;
}
