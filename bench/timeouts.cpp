// Time-out precision: tavrin_send_scpi on a silent line (the simulator serves another address, so
// nobody answers) ends with 231 after one read time-out; how far past the time-out it returns.
//   tavrin_bench_timeout [--tries 20]   (a third as many for 1 s, three for 5 s)
#include <algorithm>

#include "bench_support.h"

namespace sim = tavrin::sim;

namespace {

bench::Summary overshoot_ms(double timeout, int tries) {
    sim::Options options = bench::meter_options(0, true);
    options.addresses = {sim::Address{0, 0}};
    bench::Rig rig(options, 9600, timeout);
    char command[] = "INIT";
    std::vector<double> over;
    for (int i = 0; i < tries; ++i) {
        const double start = bench::monotonic_seconds();
        const int rc = tavrin_send_scpi(rig.id(), command);
        const double took = bench::monotonic_seconds() - start;
        if (rc != TAVRIN_ERR_READ)
            bench::Rig::die("the silent line answered: tavrin_send_scpi", rc);
        over.push_back((took - timeout) * 1e3);
    }
    return bench::summarize(over);
}

}  // namespace

int main(int argc, char** argv) {
    const int tries = std::max(3, bench::int_option(argc, argv, "--tries", 20));
    std::printf(
        "time-out precision: tavrin_send_scpi on a silent line, overshoot past the "
        "time-out in ms\n");
    std::printf("%-10s %6s %9s %9s %9s %9s\n", "time-out s", "tries", "median", "p90", "worst",
                "best");
    // 5 s lies beyond the figures asked for; it shows how the overshoot grows with the time-out.
    for (const double timeout : {0.05, 0.2, 1.0, 5.0}) {
        const int n = timeout >= 5.0 ? 3 : timeout >= 1.0 ? std::max(3, tries / 3) : tries;
        const bench::Summary s = overshoot_ms(timeout, n);
        std::printf("%-10.2f %6d %9.3f %9.3f %9.3f %9.3f\n", timeout, n, s.median, s.p90, s.worst,
                    s.best);
    }
    std::printf("target: overshoot under 2 ms\n");
    return 0;
}
