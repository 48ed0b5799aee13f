// A flood of stations: K publishers, each putting M readings through the tool's publisher as
// fast as it takes them. Prints how long a reading spends handing its message over (the only
// time publishing adds to a reading) and how fast the broker took them.
//   tavrin_bench_fleet_flood URL [PUBLISHERS [READINGS]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "broker_url.h"
#include "message_format.h"
#include "publish.h"

namespace {

using namespace tavrin::fleet;
using Clock = std::chrono::steady_clock;

struct Result {
    std::vector<double> hand_over_us;
    bool delivered = false;
};

void flood(const PublishOptions& options, long readings, Result* result) {
    std::string error;
    auto publisher = connect_publisher(options, &error);
    if (!publisher) {
        std::fprintf(stderr, "%s: %s\n", options.station.c_str(), error.c_str());
        return;
    }
    RunMessage run;
    run.run = options.station + "-run";
    run.station = options.station;
    run.meter = options.meter;
    run.start = utc_time(std::chrono::system_clock::now());
    run.source = "simulated";
    publisher->run(run);
    result->hand_over_us.reserve(static_cast<std::size_t>(readings));
    for (long i = 1; i <= readings; ++i) {
        ReadingMessage reading;
        reading.station = options.station;
        reading.meter = options.meter;
        reading.run = run.run;
        reading.seq = i;
        reading.time = utc_time(std::chrono::system_clock::now());
        reading.value = 12.345 + static_cast<double>(i % 100) * 1e-4;
        reading.unit = "mOHM";
        reading.status_name = "TAVRIN_OK";
        reading.source = "simulated";
        const auto start = Clock::now();
        publisher->reading(reading);
        result->hand_over_us.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::vector<std::string> lines;
    result->delivered = publisher->finish(&lines, [] { return false; });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s URL [PUBLISHERS [READINGS]]\n", argv[0]);
        return 2;
    }
    std::string error;
    const auto url = parse_broker_url(argv[1], &error);
    if (!url) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error.c_str());
        return 2;
    }
    const int publishers = argc > 2 ? std::atoi(argv[2]) : 8;
    const long readings = argc > 3 ? std::atol(argv[3]) : 5000;
    std::vector<Result> results(static_cast<std::size_t>(publishers));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < publishers; ++i) {
        PublishOptions options;
        options.broker.url = *url;
        // Built with append and assign: plain string assignments here draw GCC 12's -Wrestrict
        // false alarm (GCC bug 105329) in Release builds.
        options.station.append("flood-").append(std::to_string(i));
        options.meter.assign(1, 'm');
        options.buffer = readings + 1;  // the flood outruns the broker: nothing may drop
        threads.emplace_back(flood, options, readings, &results[static_cast<std::size_t>(i)]);
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    bool delivered = true;
    for (const Result& r : results) {
        all.insert(all.end(), r.hand_over_us.begin(), r.hand_over_us.end());
        delivered = delivered && r.delivered;
    }
    if (all.empty()) return 1;
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (const double us : all)
        sum += us;
    std::printf("publishers %d x %ld readings: all taken by the broker in %.2f s (%.0f/s)%s\n",
                publishers, readings, seconds, static_cast<double>(all.size()) / seconds,
                delivered ? "" : ", NOT ALL DELIVERED");
    std::printf("hand-over per reading: mean %.2f us, median %.2f us, p99 %.2f us, max %.1f us\n",
                sum / static_cast<double>(all.size()), all[all.size() / 2],
                all[all.size() * 99 / 100], all.back());
    return delivered ? 0 : 1;
}
