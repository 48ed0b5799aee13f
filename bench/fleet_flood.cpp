// A flood of stations: K publishers, each putting M readings through the tool's publisher, as
// fast as it takes them or at R readings a second each, then ending its run as a station does
// (the run's end, then waiting up to T s for the collector to confirm every reading stored).
// Prints how long a reading spends handing its message over (the only time publishing adds to a
// reading), how fast the broker took them, and how many publishers were told all stored.
// Stands in for a fleet of stations in the tests, and for a flood in the benchmarks.
// libmosquitto waits on its sockets with select(): a process holds some 300 publishers at most
// (three descriptors each, below FD_SETSIZE), so a larger fleet is several processes, each
// naming its stations from FIRST on.
//   tavrin_bench_fleet_flood URL [PUBLISHERS [READINGS [RATE [CONFIRM_TIMEOUT|none [FIRST]]]]]
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
    bool confirmed = false;  // the last line: every reading stored by the collector
    std::string last_line;
};

void flood(std::unique_ptr<Publisher> publisher, const PublishOptions& options, long readings,
           double rate, Result* result) {
    RunMessage run;
    // A run id of its own each time: a flood again on the same broker is a new run.
    run.run = options.station + "-" + std::to_string(getpid()) + "-" +
              std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    run.station = options.station;
    run.meter = options.meter;
    run.start = utc_time(std::chrono::system_clock::now());
    run.source = "simulated";
    publisher->run(run);
    result->hand_over_us.reserve(static_cast<std::size_t>(readings));
    const auto began = Clock::now();
    for (long i = 1; i <= readings; ++i) {
        if (rate > 0) {
            std::this_thread::sleep_until(
                began + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(static_cast<double>(i - 1) / rate)));
        }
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
    run.end = utc_time(std::chrono::system_clock::now());
    run.ended = "complete";
    run.readings = readings;
    publisher->run(run);
    std::vector<std::string> lines;
    result->delivered = publisher->finish(&lines, [] { return false; });
    std::string all_stored = "stored by the collector: ";
    all_stored.append(std::to_string(readings)).append(" of ").append(std::to_string(readings));
    for (const std::string& line : lines) {
        if (line.rfind("stored by the collector: ", 0) != 0) continue;
        result->last_line = line;
        result->confirmed = line.rfind(all_stored + " ", 0) == 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s URL [PUBLISHERS [READINGS [RATE [CONFIRM_TIMEOUT [FIRST]]]]]\n",
                     argv[0]);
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
    const double rate = argc > 4 ? std::atof(argv[4]) : 0.0;  // 0: as fast as it takes them
    // With a time-out given, each waits for the confirmation as a station with --confirm does,
    // whether a collector has answered yet or not;
    // "none": the end waits as a station without --confirm does.
    const bool confirm = argc > 5 && std::string(argv[5]) != "none";
    const double confirm_timeout = confirm ? std::atof(argv[5]) : 30.0;
    const int first = argc > 6 ? std::atoi(argv[6]) : 0;
    std::vector<Result> results(static_cast<std::size_t>(publishers));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < publishers; ++i) {
        PublishOptions options;
        options.broker.url = *url;
        // Built with append and assign: plain string assignments here draw GCC 12's -Wrestrict
        // false alarm (GCC bug 105329) in Release builds.
        options.station.append("flood-").append(std::to_string(first + i));
        options.meter.assign(1, 'm');
        options.buffer = readings + 1;  // the flood outruns the broker: nothing may drop
        options.end_timeout = confirm_timeout;
        options.confirm = confirm;
        // One after the other, as a fleet's stations come up: a thousand connections in the
        // same millisecond overflow the broker's listen backlog.
        auto publisher = connect_publisher(options, &error);
        if (!publisher) {
            std::fprintf(stderr, "%s: %s\n", options.station.c_str(), error.c_str());
            continue;
        }
        threads.emplace_back(flood, std::move(publisher), options, readings, rate,
                             &results[static_cast<std::size_t>(i)]);
    }
    for (std::thread& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    bool delivered = true;
    int confirmed = 0;
    int answered = 0;
    const std::string* unconfirmed = nullptr;
    for (const Result& r : results) {
        all.insert(all.end(), r.hand_over_us.begin(), r.hand_over_us.end());
        delivered = delivered && r.delivered;
        confirmed += r.confirmed ? 1 : 0;
        answered += r.last_line.empty() ? 0 : 1;
        if (!r.confirmed && unconfirmed == nullptr) unconfirmed = &r.last_line;
    }
    if (all.empty()) return 1;
    std::sort(all.begin(), all.end());
    double sum = 0;
    for (const double us : all)
        sum += us;
    std::printf(
        "publishers %d x %ld readings: all taken by the broker and ended in %.2f s (%.0f/s)%s\n",
        publishers, readings, seconds, static_cast<double>(all.size()) / seconds,
        delivered ? "" : ", NOT ALL DELIVERED");
    std::printf("hand-over per reading: mean %.2f us, median %.2f us, p99 %.2f us, max %.1f us\n",
                sum / static_cast<double>(all.size()), all[all.size() / 2],
                all[all.size() * 99 / 100], all.back());
    std::printf("told every reading stored: %d of %d publishers (%.2f s from the start)\n",
                confirmed, publishers, std::chrono::duration<double>(Clock::now() - start).count());
    if (unconfirmed != nullptr && answered > 0)
        std::printf("first publisher not told all: %s\n", unconfirmed->c_str());
    return delivered ? 0 : 1;
}
