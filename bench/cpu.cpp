// CPU cost of the driver on the host: user plus system time of the calling thread per
// measurement read and per exchange, against an unpaced simulator on a pty (the simulator runs
// in its own thread, whose time is not counted). Google Benchmark's CPU column is the thread's
// time per call; the counters split it per exchange and into user and system time. The same
// exchanges made by hand, in turns with the driver, are in tavrin_bench_floor (floor.cpp).
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace {

namespace sim = tavrin::sim;

// Sets the per-exchange counters from the thread's CPU time over the timed loop.
class CpuCounters {
  public:
    explicit CpuCounters(benchmark::State& state) : state_(state) {}
    void start() {
        cpu_ = bench::thread_cpu();
        exact_ = bench::thread_cpu_seconds();
    }
    void finish(int exchanges_per_call) {
        const bench::ThreadCpu end = bench::thread_cpu();
        const double exact = bench::thread_cpu_seconds() - exact_;
        const double calls = static_cast<double>(state_.iterations());
        const double exchanges = calls * exchanges_per_call;
        state_.counters["exch"] = exchanges_per_call;
        state_.counters["cpu_us/exch"] = exact / exchanges * 1e6;
        state_.counters["user_us/call"] = (end.user - cpu_.user) / calls * 1e6;
        state_.counters["sys_us/call"] = (end.system - cpu_.system) / calls * 1e6;
    }

  private:
    benchmark::State& state_;
    bench::ThreadCpu cpu_;
    double exact_ = 0.0;
};

void BM_MeasRead(benchmark::State& state) {
    const int queries = static_cast<int>(state.range(0));
    bench::Rig rig(bench::meter_options(0, queries == 3), 19200, 1.0);
    rig.start_measuring();
    double value = 0.0;
    char unit[8] = "";
    CpuCounters counters(state);
    counters.start();
    for (auto _ : state) {
        if (const int rc = tavrin_meas_read(rig.id(), &value, unit)) {
            state.SkipWithError("tavrin_meas_read failed");
            benchmark::DoNotOptimize(rc);
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    counters.finish(2 * queries);
}
BENCHMARK(BM_MeasRead)->Arg(3)->Arg(4)->ArgName("queries")->UseRealTime();

// One select exchange: a command and its ACK.
void BM_SendCommand(benchmark::State& state) {
    bench::Rig rig(bench::meter_options(0, true), 19200, 1.0);
    char command[] = "INIT";
    CpuCounters counters(state);
    counters.start();
    for (auto _ : state) {
        if (tavrin_send_scpi(rig.id(), command) != 0) {
            state.SkipWithError("tavrin_send_scpi failed");
            break;
        }
    }
    counters.finish(1);
}
BENCHMARK(BM_SendCommand)->UseRealTime();

// A select exchange and a poll exchange: a query and its answer.
void BM_Query(benchmark::State& state) {
    bench::Rig rig(bench::meter_options(0, true), 19200, 1.0);
    char query[] = "STAT:OPER:COND?";
    char answer[MAX_BYTE];
    CpuCounters counters(state);
    counters.start();
    for (auto _ : state) {
        if (tavrin_receive_scpi(rig.id(), query, answer) != 0) {
            state.SkipWithError("tavrin_receive_scpi failed");
            break;
        }
    }
    counters.finish(2);
}
BENCHMARK(BM_Query)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
