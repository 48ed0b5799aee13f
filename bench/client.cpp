// Measurement reads (or one query, again and again) against a meter on a named device, for
// counting system calls from outside (bench/syscalls.sh runs it under strace with the
// simulator in another process) and for timing the C call against the Python package
// (bench/python_vs_c.py). --floor plays the driver's conversation by hand instead (bench/floor.h):
// the driver makes one read or query first, which is recorded, and closes the port.
// Prints the exchanges made and what was received, in numbers a script can take, and with
// --time the wall and CPU time per read.
//   tavrin_bench_client --device PATH [--reads 1000] [--query TEXT] [--floor none|tcflush|drain]
//                       [--time]
#include <cstring>
#include <optional>
#include <string>

#include "bench_support.h"
#include "floor.h"

namespace {

struct Args {
    const char* device = nullptr;
    const char* query = nullptr;
    const char* floor = nullptr;
    bool time = false;
    int reads = 1000;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (std::strcmp(argv[i], "--device") == 0 && has_value)
            a.device = argv[++i];
        else if (std::strcmp(argv[i], "--query") == 0 && has_value)
            a.query = argv[++i];
        else if (std::strcmp(argv[i], "--floor") == 0 && has_value)
            a.floor = argv[++i];
        else if (std::strcmp(argv[i], "--reads") == 0 && has_value)
            a.reads = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--time") == 0)
            a.time = true;
    }
    return a;
}

// One read, or one query when a query is given.
void driver_once(int id, const Args& a) {
    if (a.query != nullptr) {
        char answer[MAX_BYTE];
        std::string query = a.query;
        if (const int rc = tavrin_receive_scpi(id, query.data(), answer))
            bench::Rig::die("query", rc);
        return;
    }
    double value = 0.0;
    char unit[8] = "";
    if (const int rc = tavrin_meas_read(id, &value, unit)) bench::Rig::die("read", rc);
}

bool floor_flush(const char* name, bench::Flush* flush) {
    const std::string n = name;
    if (n == "none")
        *flush = bench::Flush::kNone;
    else if (n == "tcflush")
        *flush = bench::Flush::kTcflush;
    else if (n == "drain")
        *flush = bench::Flush::kDrainRead;
    else
        return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Args a = parse(argc, argv);
    bench::Flush flush = bench::Flush::kTcflush;
    if (a.device == nullptr || a.reads < 0 ||
        (a.floor != nullptr && !floor_flush(a.floor, &flush))) {
        std::fprintf(stderr,
                     "usage: tavrin_bench_client --device PATH [--reads N] [--query TEXT] "
                     "[--floor none|tcflush|drain] [--time]\n");
        return 2;
    }
    tavrin_serial_set_device(bench::kPort, a.device);
    int id = 0;
    if (const int rc =
            tavrin_init(bench::kPort, 19200, 1.0, 1, bench::kGroup, bench::kDevice, 0, &id)) {
        bench::Rig::die("tavrin_init", rc);
    }
    if (const int rc = tavrin_meas_start(id)) bench::Rig::die("tavrin_meas_start", rc);

    std::size_t exchanges = 0;
    std::size_t received = 0;
    std::size_t fills = 0;
    double wall = 0;
    double cpu = 0;
    if (a.floor != nullptr) {
        bench::Script script;
        {
            bench::Recorder recorder;
            driver_once(id, a);
            script = recorder.script();
        }
        tavrin_close(id);
        bench::FloorLine line(a.device);
        if (!line.ok()) bench::Rig::die("opening the floor's line", -1);
        wall = bench::monotonic_seconds();
        cpu = bench::thread_cpu_seconds();
        for (int i = 0; i < a.reads; ++i) {
            if (!line.play(script, flush)) bench::Rig::die("the floor's read", -1);
        }
        wall = bench::monotonic_seconds() - wall;
        cpu = bench::thread_cpu_seconds() - cpu;
        exchanges = script.exchanges() * static_cast<std::size_t>(a.reads);
        received = script.received() * static_cast<std::size_t>(a.reads);
        fills = line.fills();
    } else {
        // Timed runs go without the trace hook, whose bookkeeping is no part of the call.
        std::optional<bench::WireTrace> trace;
        if (!a.time) trace.emplace();
        wall = bench::monotonic_seconds();
        cpu = bench::thread_cpu_seconds();
        for (int i = 0; i < a.reads; ++i)
            driver_once(id, a);
        wall = bench::monotonic_seconds() - wall;
        cpu = bench::thread_cpu_seconds() - cpu;
        // Every exchange writes one frame (there are no repetitions on a clean line); ACK and
        // NAK are single bytes. A fill is one read() that brought bytes into the serial layer.
        for (const bench::TraceEvent& e :
             trace ? trace->events() : std::vector<bench::TraceEvent>{}) {
            if (e.direction == TAVRIN_TRACE_OUT && e.count > 1) ++exchanges;
            if (e.direction == TAVRIN_TRACE_IN) {
                received += e.count;
                ++fills;
            }
        }
        tavrin_close(id);
    }
    std::printf("reads %d exchanges %zu bytes_in %zu fills %zu\n", a.reads, exchanges, received,
                fills);
    if (a.time && a.reads > 0) {
        std::printf("wall_us_per_read %.3f cpu_us_per_read %.3f\n", wall / a.reads * 1e6,
                    cpu / a.reads * 1e6);
    }
    return 0;
}
