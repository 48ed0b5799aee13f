// What the benchmark programs share: a simulated meter on a pty with the driver opened on it,
// the host's wire trace, thread CPU clocks and small statistics.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin.h"
#include "tavrin_serial.h"
#include "tavrin_sim.h"

namespace bench {

namespace sim = tavrin::sim;

inline constexpr int kPort = 1;
inline constexpr int kGroup = 1;
inline constexpr int kDevice = 2;

// Options for one meter at kGroup/kDevice measuring 12.345 milliohm, without faults.
inline sim::Options meter_options(int pace_baud, bool unit_mark, double turnaround_ms = 0.0) {
    sim::Options o;
    o.addresses = {sim::Address{kGroup, kDevice}};
    o.model.resistance = 0.012345;
    o.model.unit_mark = unit_mark;
    o.baud = pace_baud;
    o.turnaround = std::chrono::microseconds(static_cast<long>(turnaround_ms * 1000.0));
    return o;
}

// A simulator serving a pty, and the driver's instrument opened on it (measurement started).
class Rig {
  public:
    // log, when given, receives the simulator's dialogue lines (with their time stamps).
    Rig(const sim::Options& options, int driver_baud, double timeout_seconds, int group = kGroup,
        int device = kDevice, std::function<void(std::string_view)> log = {})
        : server_(std::make_unique<sim::Server>(options)) {
        if (log) server_->set_log(std::move(log));
        server_->start();
        tavrin_serial_set_device(kPort, server_->path().c_str());
        const int rc = tavrin_init(kPort, driver_baud, timeout_seconds, options.block_check ? 1 : 0,
                                   group, device, 0, &id_);
        if (rc != 0) die("tavrin_init on the simulator", rc);
    }
    ~Rig() {
        tavrin_close(id_);
        server_->stop();
        tavrin_serial_set_device(kPort, nullptr);
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    int id() const { return id_; }
    sim::Server& server() { return *server_; }

    void start_measuring() {
        if (const int rc = tavrin_meas_start(id_)) die("tavrin_meas_start", rc);
    }

    [[noreturn]] static void die(const char* what, int rc) {
        std::fprintf(stderr, "%s failed: %d\n", what, rc);
        std::exit(1);
    }

  private:
    std::unique_ptr<sim::Server> server_;
    int id_ = 0;
};

// The host's side of the wire, as the serial layer's trace hook sees it.
struct TraceEvent {
    tavrin_trace_direction direction;
    std::size_t count;
    std::int64_t time_ns;
};

class WireTrace {
  public:
    WireTrace() {
        events_.reserve(1 << 16);
        tavrin_serial_set_trace(&WireTrace::hook, this);
    }
    ~WireTrace() { tavrin_serial_set_trace(nullptr, nullptr); }
    WireTrace(const WireTrace&) = delete;
    WireTrace& operator=(const WireTrace&) = delete;

    void clear() { events_.clear(); }
    const std::vector<TraceEvent>& events() const { return events_; }

    // For every write that follows received bytes: the time from the last byte in to that write.
    std::vector<double> reaction_us() const {
        std::vector<double> gaps;
        std::int64_t last_in = -1;
        for (const TraceEvent& e : events_) {
            if (e.direction == TAVRIN_TRACE_IN) last_in = e.time_ns;
            if (e.direction == TAVRIN_TRACE_OUT && last_in >= 0) {
                gaps.push_back(static_cast<double>(e.time_ns - last_in) / 1e3);
                last_in = -1;
            }
        }
        return gaps;
    }

  private:
    static void TAVRIN_CALL hook(void* self, int /*port*/, tavrin_trace_direction direction,
                                 const unsigned char* /*bytes*/, std::size_t count,
                                 std::int64_t time_ns) {
        static_cast<WireTrace*>(self)->events_.push_back({direction, count, time_ns});
    }

    std::vector<TraceEvent> events_;
};

// CPU time of the calling thread: user and system, in seconds.
struct ThreadCpu {
    double user = 0.0;
    double system = 0.0;
    double total() const { return user + system; }
};

inline ThreadCpu thread_cpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return {static_cast<double>(u.ru_utime.tv_sec) + u.ru_utime.tv_usec / 1e6,
            static_cast<double>(u.ru_stime.tv_sec) + u.ru_stime.tv_usec / 1e6};
}

// The calling thread's CPU time (user plus system) from the scheduler's exact account.
inline double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline double monotonic_seconds() {
    // The clock of the trace's time stamps.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Summary {
    double median = 0.0;
    double p90 = 0.0;
    double worst = 0.0;
    double best = 0.0;
    std::size_t n = 0;
};

inline Summary summarize(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.p90 = v[std::min(n - 1, n * 9 / 10)];
    s.best = v.front();
    s.worst = v.back();
    return s;
}

// The two CPUs a CPU comparison runs on: the measuring thread on one, the simulated meters'
// threads on the other. Pinned, every turn wakes the same way (always across the same two CPUs,
// never after a migration), which is most of the spread between turns otherwise.
// TAVRIN_BENCH_CPUS="A,B" chooses them, "none" leaves the scheduler free; by default the last two
// CPUs the process may use.
struct CpuPair {
    int client = -1;
    int server = -1;
    bool pinned() const { return client >= 0 && server >= 0; }
};

inline CpuPair bench_cpus() {
    CpuPair pair;
    if (const char* chosen = std::getenv("TAVRIN_BENCH_CPUS")) {
        if (std::sscanf(chosen, "%d,%d", &pair.client, &pair.server) != 2) return CpuPair{};
        return pair;
    }
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return pair;
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && pair.client < 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (pair.server < 0) {
            pair.server = cpu;
        } else {
            pair.client = cpu;
        }
    }
    return pair.pinned() ? pair : CpuPair{};
}

// Moves the calling thread (and the threads it starts from now on) to one CPU.
inline void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
}

inline std::string describe(const CpuPair& cpus) {
    if (!cpus.pinned()) return "not pinned";
    return "measuring on CPU " + std::to_string(cpus.client) + ", simulators on CPU " +
           std::to_string(cpus.server);
}

// A positive integer option "--name N" from argv, or the default.
inline int int_option(int argc, char** argv, const std::string& name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return std::atoi(argv[i + 1]);
    }
    return fallback;
}

inline double real_option(int argc, char** argv, const std::string& name, double fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (name == argv[i]) return std::atof(argv[i + 1]);
    }
    return fallback;
}

}  // namespace bench
