// CPU per exchange, driver against the floor: tavrin_meas_read and the same conversation made
// by hand (bench/floor.h) without a flush, with tcflush as the driver does, and with a drain
// read, against two unpaced simulated meters with the same settings. The four take turns of a few
// reads each, in an order shuffled for every turn, so that a change of the machine's load hits
// all of them alike and none always follows the same other; the measuring thread and the
// simulators run on two CPUs of their own (bench_cpus()). Each figure is the median over the
// rounds of the calling thread's CPU time per exchange, and each ratio the median of the rounds'
// ratios (driver and floor of the same round).
//   tavrin_bench_floor [--reads 200] [--rounds 15] [--turn 10]   (reads a round, reads a turn)
#include <algorithm>
#include <random>
#include <string>

#include "bench_support.h"
#include "floor.h"

namespace {

namespace sim = tavrin::sim;

enum Kind { kDriver, kFloorTcflush, kFloorNone, kFloorDrain, kKinds };

constexpr std::array<bench::Flush, kKinds> kFlushOf{bench::Flush::kNone, bench::Flush::kTcflush,
                                                    bench::Flush::kNone, bench::Flush::kDrainRead};

struct Costs {
    std::array<std::vector<double>, kKinds> cpu_us;   // per exchange, one value per round
    std::array<std::vector<double>, kKinds> wall_us;  // per read
};

// A driver's rig and a floor line on two meters alike, both measuring.
class Pair {
  public:
    explicit Pair(bool unit_mark)
        : rig_(bench::meter_options(0, unit_mark), 19200, 1.0),
          floor_server_(bench::meter_options(0, unit_mark)) {
        floor_server_.start();
        floor_ = std::make_unique<bench::FloorLine>(floor_server_.path());
        if (!floor_->ok()) bench::Rig::die("opening the floor's line", -1);
        bench::Script start;
        {
            bench::Recorder recorder;
            rig_.start_measuring();
            start = recorder.script();
        }
        if (!floor_->play(start, bench::Flush::kTcflush)) bench::Rig::die("the floor's INIT", -1);
        bench::Recorder recorder;
        read_once();
        read_ = recorder.script();
    }

    const bench::Script& read_script() const { return read_; }

    void read_once() {
        double value = 0.0;
        char unit[8] = "";
        if (const int rc = tavrin_meas_read(rig_.id(), &value, unit))
            bench::Rig::die("tavrin_meas_read", rc);
    }

    void run(Kind kind, int reads) {
        for (int i = 0; i < reads; ++i) {
            if (kind == kDriver) {
                read_once();
            } else if (!floor_->play(read_, kFlushOf[kind])) {
                bench::Rig::die("the floor's read", -1);
            }
        }
    }

  private:
    bench::Rig rig_;
    sim::Server floor_server_;
    std::unique_ptr<bench::FloorLine> floor_;
    bench::Script read_;
};

Costs measure(bool unit_mark, int reads, int rounds, int turn, const bench::CpuPair& cpus) {
    bench::pin_to(cpus.server);  // the simulators' threads start here and stay
    Pair pair(unit_mark);
    bench::pin_to(cpus.client);
    const double exchanges = static_cast<double>(pair.read_script().exchanges());
    for (int k = 0; k < kKinds; ++k)
        pair.run(static_cast<Kind>(k), reads / 4 + 1);  // warm-up
    std::array<Kind, kKinds> order{kDriver, kFloorTcflush, kFloorNone, kFloorDrain};
    std::mt19937 shuffle(20261230);
    Costs costs;
    for (int r = 0; r < rounds; ++r) {
        std::array<double, kKinds> cpu{};
        std::array<double, kKinds> wall{};
        // One clock reading between two turns: each turn's time runs from the end of the one
        // before it.
        double cpu_mark = bench::thread_cpu_seconds();
        double wall_mark = bench::monotonic_seconds();
        for (int i = 0; i < reads; i += turn) {
            std::shuffle(order.begin(), order.end(), shuffle);
            for (const Kind kind : order) {
                pair.run(kind, std::min(turn, reads - i));
                const double cpu_now = bench::thread_cpu_seconds();
                const double wall_now = bench::monotonic_seconds();
                cpu[kind] += cpu_now - cpu_mark;
                wall[kind] += wall_now - wall_mark;
                cpu_mark = cpu_now;
                wall_mark = wall_now;
            }
        }
        for (int k = 0; k < kKinds; ++k) {
            costs.cpu_us[k].push_back(cpu[k] / reads / exchanges * 1e6);
            costs.wall_us[k].push_back(wall[k] / reads * 1e6);
        }
    }
    return costs;
}

}  // namespace

int main(int argc, char** argv) {
    const int reads = bench::int_option(argc, argv, "--reads", 200);
    const int rounds = bench::int_option(argc, argv, "--rounds", 15);
    const int turn = std::max(1, bench::int_option(argc, argv, "--turn", 10));
    const bench::CpuPair cpus = bench::bench_cpus();
    std::printf(
        "CPU per exchange: driver and floor in shuffled turns of %d reads, unpaced, %d reads a "
        "round, %d rounds; median over the rounds; %s\n",
        turn, reads, rounds, bench::describe(cpus).c_str());
    std::printf("%-10s %5s | %-31s | %-31s\n", "read", "exch", "CPU us per exchange",
                "wall us per read");
    std::printf("%-10s %5s | %7s %7s %7s %7s | %7s %7s %7s %7s\n", "", "", "driver", "tcflush",
                "none", "drain", "driver", "tcflush", "none", "drain");
    for (const bool unit_mark : {true, false}) {
        const Costs c = measure(unit_mark, reads, rounds, turn, cpus);
        std::array<double, kKinds> cpu{};
        std::array<double, kKinds> wall{};
        std::array<double, kKinds> ratio{};
        for (int k = 0; k < kKinds; ++k) {
            cpu[k] = bench::summarize(c.cpu_us[k]).median;
            wall[k] = bench::summarize(c.wall_us[k]).median;
            std::vector<double> per_round;
            for (std::size_t r = 0; r < c.cpu_us[k].size(); ++r)
                per_round.push_back(c.cpu_us[kDriver][r] / c.cpu_us[k][r]);
            ratio[k] = bench::summarize(per_round).median;
        }
        const char* name = unit_mark ? "unit mark" : "no mark";
        const int exchanges = unit_mark ? 6 : 8;
        std::printf("%-10s %5d | %7.2f %7.2f %7.2f %7.2f | %7.1f %7.1f %7.1f %7.1f\n", name,
                    exchanges, cpu[kDriver], cpu[kFloorTcflush], cpu[kFloorNone], cpu[kFloorDrain],
                    wall[kDriver], wall[kFloorTcflush], wall[kFloorNone], wall[kFloorDrain]);
        std::printf(
            "%-10s       | driver / floor, median of the rounds: tcflush %.3f, none %.3f, "
            "drain %.3f\n",
            "", ratio[kFloorTcflush], ratio[kFloorNone], ratio[kFloorDrain]);
        const char* read = unit_mark ? "read with unit mark" : "read without unit mark";
        for (const Kind k : {kFloorTcflush, kFloorNone, kFloorDrain}) {
            std::printf("row: | CPU µs per exchange, %s, floor %s | %.2f | %.2f | ×%.3f |\n", read,
                        k == kFloorTcflush ? "with tcflush"
                        : k == kFloorNone  ? "without flush"
                                           : "with drain read",
                        cpu[kDriver], cpu[k], ratio[k]);
        }
    }
    std::printf("target: driver at most 1.02 x the floor with tcflush\n");
    return 0;
}
