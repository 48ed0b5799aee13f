// CPU cost of the driver on the host: user plus system time of the calling thread per
// measurement read and per exchange, against an unpaced simulator on a pty (the simulator runs
// in its own thread, whose time is not counted). Google Benchmark's CPU column is the thread's
// time per call; the counters split it per exchange and into user and system time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>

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

// A descriptor of our own on the simulator's pty, raw, for the exchanges made by hand.
class BareLine {
  public:
    BareLine() : server_(bench::meter_options(0, true)) {
        server_.start();
        fd_ = ::open(server_.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios raw{};
        tcgetattr(fd_, &raw);
        cfmakeraw(&raw);
        tcsetattr(fd_, TCSANOW, &raw);
    }
    ~BareLine() {
        ::close(fd_);
        server_.stop();
    }
    BareLine(const BareLine&) = delete;
    BareLine& operator=(const BareLine&) = delete;

    // Discards input and writes a frame, as every exchange begins.
    bool send(const std::string& frame) const {
        tcflush(fd_, TCIFLUSH);
        return ::write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }
    bool send_byte(char byte) const { return ::write(fd_, &byte, 1) == 1; }
    // Waits for bytes and appends what has arrived; false after a second without any.
    bool receive(std::string& into) {
        pollfd p{fd_, POLLIN, 0};
        const timespec second{1, 0};
        if (::ppoll(&p, 1, &second, nullptr) != 1) return false;
        char bytes[256];
        const ssize_t n = ::read(fd_, bytes, sizeof bytes);
        if (n <= 0) return false;
        into.append(bytes, static_cast<std::size_t>(n));
        return true;
    }

  private:
    sim::Server server_;
    int fd_ = -1;
};

std::string text_frame(const std::string& text) {
    std::string body = text + "\n\x03";
    return std::string(
               "\x04"
               "1122sr\x02") +
           body + static_cast<char>(sim::block_check(body));
}

// The floor under BM_SendCommand: the same exchange made by hand with the system calls the
// serial layer uses (discard, write the frame, wait, read the ACK).
void BM_BareSelect(benchmark::State& state) {
    BareLine line;
    const std::string frame = text_frame("INIT");
    CpuCounters counters(state);
    counters.start();
    for (auto _ : state) {
        std::string reply;
        if (!line.send(frame) || !line.receive(reply) || reply != "\x06") {
            state.SkipWithError("no ACK");
            break;
        }
    }
    counters.finish(1);
}
BENCHMARK(BM_BareSelect)->UseRealTime();

// The floor under BM_Query: the select exchange, then the poll frame, the answer block (ETX
// and check character), the host's ACK and the trailing EOT.
void BM_BareQuery(benchmark::State& state) {
    BareLine line;
    const std::string select = text_frame("STAT:OPER:COND?");
    const std::string poll =
        "\x04"
        "1122po\x05";
    CpuCounters counters(state);
    counters.start();
    for (auto _ : state) {
        std::string reply;
        bool ok = line.send(select) && line.receive(reply) && reply == "\x06";
        reply.clear();
        ok = ok && line.send(poll);
        while (ok && (reply.size() < 2 || reply[reply.size() - 2] != '\x03'))
            ok = line.receive(reply);
        std::string trailing;
        ok = ok && line.send_byte('\x06') && line.receive(trailing);
        if (!ok) {
            state.SkipWithError("the query failed");
            break;
        }
    }
    counters.finish(2);
}
BENCHMARK(BM_BareQuery)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
