// Prints how far past a time-out a read on a silent pty returns: the median and the worst
// overshoot over a number of tries. A measurement, not a test.
//   tavrin_timeout_accuracy [seconds=0.2] [tries=20]
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace serial = tavrin::serial;

int main(int argc, char** argv) {
    const double timeout = argc > 1 ? std::atof(argv[1]) : 0.2;
    const int tries = argc > 2 ? std::atoi(argv[2]) : 20;
    int master = -1;
    int slave = -1;
    char name[256];
    // Nothing is ever written to the master end, which stays open, so no byte can arrive at the
    // port during a read. Exit code 2 means a bad try count or no pty, 1 a failure on the port.
    if (tries <= 0 || openpty(&master, &slave, name, nullptr, nullptr) != 0) return 2;
    ::close(slave);
    tavrin_serial_set_device(1, name);
    if (serial::open_config(1, "", 9600, 0, 8, 1, 512, 512) != 0 ||
        serial::set_timeout(1, timeout) != 0) {
        std::fprintf(stderr, "open %s: %d\n", name, serial::last_error());
        return 1;
    }
    std::vector<double> overshoot_ms;
    for (int i = 0; i < tries; ++i) {
        const auto start = std::chrono::steady_clock::now();
        serial::read_byte(1);
        const auto end = std::chrono::steady_clock::now();
        // A read that ended in another way says nothing about the time-out, so one such read ends
        // the run without a result.
        if (serial::last_error() != TAVRIN_SERIAL_TIMEOUT) return 1;
        const double waited = std::chrono::duration<double>(end - start).count();
        // A wait of 0.2013 s on a time-out of 0.2 s gives 1.3 ms; a read that returns early gives
        // a negative value.
        overshoot_ms.push_back((waited - timeout) * 1e3);
    }
    serial::close(1);
    ::close(master);
    std::sort(overshoot_ms.begin(), overshoot_ms.end());
    const std::size_t n = overshoot_ms.size();
    // With 20 tries this is the mean of elements 9 and 10. The check that tries is above 0 keeps
    // the indexes valid.
    const double median =
        n % 2 ? overshoot_ms[n / 2] : (overshoot_ms[n / 2 - 1] + overshoot_ms[n / 2]) / 2;
    std::printf("time-out %.3f s, %d tries: overshoot median %.3f ms, min %.3f ms, worst %.3f ms\n",
                timeout, tries, median, overshoot_ms.front(), overshoot_ms.back());
    return 0;
}
