// Not a test: prints the time of one measurement read (tavrin_meas_read) on a pty against the
// same read through ser2net on loopback, raw and RFC 2217, with the simulated meter pacing its
// bytes at 9600 baud. Usage: tavrin_network_latency [reads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ser2net.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace {

namespace sim = tavrin::sim;
using tavrin::test::Ser2net;

constexpr int kPort = 1;
constexpr int kBaud = 9600;

struct Result {
    double median_ms = 0;
    double p90_ms = 0;
    int failures = 0;
};

Result measure(const std::string& device, int reads) {
    Result r;
    tavrin_serial_set_device(kPort, device.c_str());
    int id = 0;
    if (tavrin_init(kPort, kBaud, 5.0, 1, 0, 0, 1, &id) != 0 || tavrin_meas_start(id) != 0) {
        r.failures = reads;
        return r;
    }
    std::vector<double> ms;
    for (int i = 0; i < reads; ++i) {
        double value = 0;
        char unit[8] = "";
        const auto start = std::chrono::steady_clock::now();
        const int status = tavrin_meas_read(id, &value, unit);
        const auto end = std::chrono::steady_clock::now();
        if (status != 0) {
            ++r.failures;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    tavrin_close(id);
    if (ms.empty()) return r;
    std::sort(ms.begin(), ms.end());
    r.median_ms = ms[ms.size() / 2];
    r.p90_ms = ms[ms.size() * 9 / 10];
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = argc > 1 ? std::atoi(argv[1]) : 100;
    if (!Ser2net::available()) {
        std::fprintf(stderr, "ser2net is not installed (Debian: ser2net)\n");
        return 1;
    }
    sim::Options options;
    options.baud = kBaud;
    options.block_check = true;
    sim::Server direct(options);
    sim::Server raw(options);
    sim::Server telnet(options);
    sim::Server raw_now(options);
    sim::Server telnet_now(options);
    for (sim::Server* s : {&direct, &raw, &telnet, &raw_now, &telnet_now})
        s->start();
    // ser2net's default holds bytes from the line back for a few character times, to send
    // them in fewer packets; chardelay off sends them as they come.
    const std::string no_delay = "chardelay: false";
    Ser2net server({{false, raw.path()},
                    {true, telnet.path()},
                    {false, raw_now.path(), no_delay},
                    {true, telnet_now.path(), no_delay}});
    if (!server.start()) {
        std::fprintf(stderr, "ser2net did not start:\n%s\n", server.log().c_str());
        return 1;
    }
    const struct {
        const char* what;
        std::string device;
    } cases[] = {{"pty", direct.path()},
                 {"ser2net tcp://", server.line(0).url()},
                 {"ser2net rfc2217://", server.line(1).url()},
                 {"  chardelay off tcp", server.line(2).url()},
                 {"  chardelay off rfc", server.line(3).url()}};
    std::printf("tavrin_meas_read, %d reads, meter paced at %d baud, block check on\n", reads,
                kBaud);
    std::printf("%-20s %10s %10s %9s\n", "line", "median ms", "p90 ms", "failures");
    for (const auto& c : cases) {
        const Result r = measure(c.device, reads);
        std::printf("%-20s %10.2f %10.2f %9d\n", c.what, r.median_ms, r.p90_ms, r.failures);
    }
    server.stop();
    return 0;
}
