// Measurement reads against a meter on a named device, for counting the driver's system calls
// from outside (bench/syscalls.sh runs it under strace with the simulator in another process).
// Prints the exchanges made and what the serial layer received, in numbers a script can take.
//   tavrin_bench_client --device PATH [--reads 1000]
#include <cstring>

#include "bench_support.h"

int main(int argc, char** argv) {
    const char* device = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--device") == 0) device = argv[i + 1];
    }
    const int reads = bench::int_option(argc, argv, "--reads", 1000);
    if (device == nullptr || reads < 0) {
        std::fprintf(stderr, "usage: tavrin_bench_client --device PATH [--reads N]\n");
        return 2;
    }
    tavrin_serial_set_device(bench::kPort, device);
    int id = 0;
    if (const int rc =
            tavrin_init(bench::kPort, 19200, 1.0, 1, bench::kGroup, bench::kDevice, 0, &id)) {
        bench::Rig::die("tavrin_init", rc);
    }
    if (const int rc = tavrin_meas_start(id)) bench::Rig::die("tavrin_meas_start", rc);

    bench::WireTrace trace;
    for (int i = 0; i < reads; ++i) {
        double value = 0.0;
        char unit[8] = "";
        if (const int rc = tavrin_meas_read(id, &value, unit)) bench::Rig::die("read", rc);
    }
    // Every exchange writes one frame (there are no repetitions on a clean line); ACK and NAK
    // are single bytes. A fill is one read() that brought bytes into the serial layer's buffer.
    std::size_t exchanges = 0;
    std::size_t received = 0;
    std::size_t fills = 0;
    for (const bench::TraceEvent& e : trace.events()) {
        if (e.direction == TAVRIN_TRACE_OUT && e.count > 1) ++exchanges;
        if (e.direction == TAVRIN_TRACE_IN) {
            received += e.count;
            ++fills;
        }
    }
    std::printf("reads %d exchanges %zu bytes_in %zu fills %zu\n", reads, exchanges, received,
                fills);
    tavrin_close(id);
    return 0;
}
