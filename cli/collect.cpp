#include "collect.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "collector.h"
#include "interrupt.h"
#include "store.h"

#ifndef TAVRIN_VERSION
#define TAVRIN_VERSION "unknown"
#endif

namespace tavrin::tool {
namespace {

std::string host_name() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (gethostname(name.data(), name.size() - 1) != 0) return "localhost";
    return name.data();
}

// The same collector gets the same id again, so that the broker keeps its session (and the
// readings that came while it was away) between its connections.
std::string default_client_id(const CollectOptions& options) {
    std::uint32_t hash = 2166136261U;  // FNV-1a
    const std::string key = options.broker->url.text() + "\n" + options.db + "\n" + options.csv;
    for (const char c : key)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", hash);
    return "tavrin-collect-" + host_name() + "-" + hex.data();
}

std::string number10(double value) {
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.10g", value);
    return text.data();
}

// --csv: every station's readings in one file, each reading once; the runs are not written.
class CsvOutput final : public fleet::BatchOutput {
  public:
    // 0, or the exit status after saying why the file may not or cannot be written.
    int open(const CollectOptions& options) {
        if (const int rc = log_.open(options.csv, options.csv_mode); rc != 0) return rc;
        CheckedOutput& out = log_.output();
        if (log_.begin()) {
            out.line(std::string("# tavrin ") + TAVRIN_VERSION + " collect");
            out.line("# from: " + options.broker->url.text());
            if (out.line(
                    "station,meter,group,address,run,seq,time,value,unit,status,source,verdict"))
                return 0;
        }
        std::fprintf(stderr, "tavrin: %s\n", out.failure().c_str());
        return 1;
    }

    bool add(const std::vector<fleet::RunMessage>& /*runs*/,
             const std::vector<fleet::ReadingMessage>& readings, fleet::CollectCounts* counts,
             std::string* error) override {
        for (const fleet::ReadingMessage& r : readings) {
            if (!seen_.emplace(r.run, r.seq).second) {
                ++counts->duplicates;
                continue;
            }
            const std::string value = r.value ? number10(*r.value) : std::string();
            log_.output().line(r.station + "," + r.meter + "," + std::to_string(r.group) + "," +
                               std::to_string(r.address) + "," + r.run + "," +
                               std::to_string(r.seq) + "," + r.time + "," + value + "," + r.unit +
                               "," + std::to_string(r.status) + "," + r.source + "," + r.verdict);
            ++counts->stored;
        }
        if (log_.output().failed()) {
            *error = log_.output().failure();
            return false;
        }
        return true;
    }

    bool is_open() const { return log_.is_open(); }
    // False when the close failed, or anything before it.
    bool close() { return log_.output().close(); }
    std::string failure() { return log_.output().failure(); }

  private:
    CsvLog log_;
    std::set<std::pair<std::string, std::int64_t>> seen_;
};

int print_summary(fleet::ReadingStore& store) {
    fleet::FleetSummary summary;
    std::string error;
    if (!store.summary(&summary, &error)) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    CheckedOutput out(stdout, "stdout");
    for (const std::string& line : fleet::summary_lines(summary))
        out.line(line);
    if (out.failed()) {
        std::fprintf(stderr, "tavrin: %s\n", out.failure().c_str());
        return 1;
    }
    return 0;
}

int summarise(const std::string& db) {
    std::string error;
    auto store = fleet::open_store(db, fleet::StoreUse::kSummarise, &error);
    if (!store) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    return print_summary(*store);
}

// The collector's output: the store (--db) or the CSV file, opened before the broker is asked,
// so that a refused CSV or an unusable database touch no broker.
class CollectOutput {
  public:
    explicit CollectOutput(const CollectOptions& options) : options_(options) {}

    int open() {
        if (!options_.db.empty()) {
            std::string error;
            store_ = fleet::open_store(options_.db, fleet::StoreUse::kCollect, &error);
            if (!store_) {
                std::fprintf(stderr, "tavrin: %s\n", error.c_str());
                return 1;
            }
            to_store_ = std::make_unique<fleet::StoreOutput>(*store_);
        }
        if (!options_.csv.empty()) {
            if (const int rc = csv_.open(options_); rc != 0) return rc;
        }
        return 0;
    }

    fleet::BatchOutput& batches() {
        if (to_store_) return *to_store_;
        return csv_;
    }

    // The closing lines: the counts on stderr, the table on stdout.
    int finish(int status, const fleet::CollectCounts& counts) {
        std::fprintf(stderr,
                     "tavrin: collected %ld readings (%ld duplicates dropped, %ld malformed "
                     "messages)\n",
                     counts.stored, counts.duplicates, counts.malformed);
        if (csv_.is_open() && !csv_.close() && status == 0) {
            std::fprintf(stderr, "tavrin: %s\n", csv_.failure().c_str());
            status = 1;
        }
        if (status == 0 && options_.summary && store_) return print_summary(*store_);
        return status;
    }

  private:
    const CollectOptions& options_;
    std::unique_ptr<fleet::ReadingStore> store_;
    std::unique_ptr<fleet::StoreOutput> to_store_;
    CsvOutput csv_;
};

}  // namespace

int run_collect(const CollectOptions& options) {
    if (!options.broker) return summarise(options.db);
    InterruptWatch interrupt("tavrin: stopping: storing what has come\n");
    CollectOutput output(options);
    if (const int rc = output.open(); rc != 0) return rc;
    const std::string client_id =
        options.client_id.empty() ? default_client_id(options) : options.client_id;
    std::string error;
    auto collector = fleet::connect_collector(*options.broker, client_id, output.batches(), &error);
    if (!collector) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    const int status =
        collector->collect([&interrupt](std::chrono::steady_clock::time_point until) {
            return interrupt.wait_until(until);
        });
    return output.finish(status, collector->counts());
}

}  // namespace tavrin::tool
