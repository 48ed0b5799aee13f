#include "collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "collector.h"
#include "import_log.h"
#include "interrupt.h"
#include "merged_csv.h"
#include "store.h"
#include "summary.h"
#include "verdict.h"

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
    const std::string key = options.broker->url.text() + "\n" + options.db + "\n" + options.csv +
                            "\n" + options.share_group;
    for (const char c : key)
        hash = (hash ^ static_cast<unsigned char>(c)) * 16777619U;
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08x", hash);
    return "tavrin-collect-" + host_name() + "-" + hex.data();
}

// FNV-1a, 64 bits: a reading's row, so that a second one with its run and seq is told a
// duplicate or a conflict without keeping every row.
std::uint64_t row_hash(const std::string& row) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : row)
        hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    return hash;
}

// Whether the file's last byte is not a line end (an empty or unreadable file has none to mend).
bool ends_inside_a_line(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    char last = '\n';
    const bool inside = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
                        pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
    ::close(fd);
    return inside;
}

// --csv: every station's readings in one file, each reading once; the runs are not written.
class CsvOutput final : public fleet::BatchOutput {
  public:
    // 0, or the exit status after saying why the file may not or cannot be written.
    int open(const CollectOptions& options) {
        if (const int rc = log_.open(options.csv, options.csv_mode); rc != 0) return rc;
        CheckedOutput& out = log_.output();
        if (log_.begin()) {
            // Appended to a file whose last line has no end: this run starts on a line of its own.
            if (options.csv_mode == CsvMode::kAppend && ends_inside_a_line(options.csv))
                out.line("");
            out.line(std::string("# tavrin ") + TAVRIN_VERSION + " collect");
            out.line("# from: " + options.broker->url.text());
            if (out.line(fleet::merged_csv_heading())) return 0;
        }
        std::fprintf(stderr, "tavrin: %s\n", out.failure().c_str());
        return 1;
    }

    bool add(const std::vector<fleet::BatchMessage>& batch,
             std::vector<fleet::PutOutcome>* outcomes, std::string* error) override {
        outcomes->clear();
        for (const fleet::BatchMessage& message : batch) {
            if (const auto* run = std::get_if<fleet::RunMessage>(&message)) {
                outcomes->push_back(claim(run->run, run->station, run->meter));
            } else {
                outcomes->push_back(write(std::get<fleet::ReadingMessage>(message)));
            }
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
    // A run belongs to the station and meter of its first message.
    fleet::PutOutcome claim(const std::string& run, const std::string& station,
                            const std::string& meter) {
        const std::string owner = station + "/" + meter;
        const auto [it, first] = owners_.emplace(run, owner);
        if (first || it->second == owner) return {};
        return {fleet::PutOutcome::Kind::kAnotherOwner, it->second};
    }

    fleet::PutOutcome write(const fleet::ReadingMessage& r) {
        using Kind = fleet::PutOutcome::Kind;
        if (fleet::PutOutcome owned = claim(r.run, r.station, r.meter); owned.kind != Kind::kStored)
            return owned;
        std::string why;
        const std::optional<std::string> row = fleet::merged_csv_row(r, &why);
        if (!row) return {Kind::kRefused, why};
        const auto [it, first] = seen_.emplace(std::pair{r.run, r.seq}, row_hash(*row));
        if (!first) return {it->second == row_hash(*row) ? Kind::kDuplicate : Kind::kConflict, {}};
        log_.output().line(*row);
        return {};
    }

    CsvLog log_;
    std::map<std::pair<std::string, std::int64_t>, std::uint64_t> seen_;  // run, seq: row hash
    std::map<std::string, std::string> owners_;                           // run: station/meter
};

// The runs whose end has not come or that lack readings, with what the store holds of each.
bool unfinished_runs(fleet::ReadingStore& store, std::vector<fleet::RunHoldings>* runs,
                     std::string* error) {
    std::vector<std::string> ids;
    if (!store.unfinished_runs(&ids, error)) return false;
    runs->clear();
    for (const std::string& id : ids) {
        fleet::RunHoldings holdings;
        if (!store.holdings(id, &holdings, error)) return false;
        if (!holdings.run.empty()) runs->push_back(std::move(holdings));
    }
    return true;
}

// The lines on stdout; 1 when they cannot be written (said on stderr).
int print_lines(const std::vector<std::string>& lines) {
    CheckedOutput out(stdout, "stdout");
    for (const std::string& line : lines)
        out.line(line);
    if (out.failed()) {
        std::fprintf(stderr, "tavrin: %s\n", out.failure().c_str());
        return 1;
    }
    return 0;
}

constexpr std::size_t kSummaryRanges = 8;

// A run's limits text as the band the summary's Cp and Cpk are against.
std::optional<fleet::LimitsBand> limits_band(const std::string& text) {
    std::string error;
    const std::optional<Limits> limits = parse_limits(text, &error);
    if (!limits) return std::nullopt;
    return fleet::LimitsBand{limits->low, limits->high};
}

// Per station, meter and limits; then, when there are any, the runs that are open or lack
// readings (of the one station, with --station).
int print_summary(fleet::ReadingStore& store, const fleet::SummaryQuery& query) {
    std::vector<fleet::SummaryCell> cells;
    std::vector<fleet::RunHoldings> runs;
    std::string error;
    if (!store.summary_cells(query, &cells, &error) || !unfinished_runs(store, &runs, &error)) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    std::erase_if(runs, [&](const fleet::RunHoldings& run) {
        return !query.station.empty() && run.station != query.station;
    });
    std::vector<std::string> lines =
        fleet::summary_lines(fleet::summarise(std::move(cells)), limits_band);
    if (!runs.empty()) {
        lines.emplace_back();
        for (std::string& line : fleet::run_lines(runs, kSummaryRanges))
            lines.push_back(std::move(line));
    }
    return print_lines(lines);
}

// collect --gaps: every run that is open or lacks readings, with every range it lacks.
int print_gaps(fleet::ReadingStore& store) {
    std::vector<fleet::RunHoldings> runs;
    std::string error;
    if (!unfinished_runs(store, &runs, &error)) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    if (runs.empty()) return print_lines({"every run has ended and lacks no reading"});
    return print_lines(fleet::run_lines(runs, SIZE_MAX));
}

// --summary or --gaps of the database alone, read-only.
int summarise(const CollectOptions& options) {
    std::string error;
    auto store =
        fleet::open_store(options.db, fleet::StoreUse::kSummarise, &error, options.db_access);
    if (!store) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    return options.gaps ? print_gaps(*store) : print_summary(*store, options.summary_query);
}

constexpr auto kPruneEvery = std::chrono::hours(1);

// --keep: the readings older than the age removed, and the ended runs left without any; what
// went is logged. false (told on stderr) when the store cannot be pruned.
bool prune(fleet::ReadingStore& store, const CollectOptions& options) {
    const std::string before = fleet::utc_time(std::chrono::system_clock::now() - *options.keep);
    fleet::PruneCounts removed;
    std::string error;
    if (!store.prune(before, &removed, &error)) {
        std::fprintf(stderr, "tavrin: --keep %s: %s\n", options.keep_text.c_str(), error.c_str());
        return false;
    }
    std::fprintf(stderr,
                 "tavrin: --keep %s: removed %lld readings from before %s and %lld ended runs "
                 "left without readings\n",
                 options.keep_text.c_str(), static_cast<long long>(removed.readings),
                 before.c_str(), static_cast<long long>(removed.runs));
    return true;
}

// collect --db DB --keep AGE without a broker: one prune.
int prune_once(const CollectOptions& options) {
    std::string error;
    auto store =
        fleet::open_store(options.db, fleet::StoreUse::kCollect, &error, options.db_access);
    if (!store) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    return prune(*store, options) ? 0 : 1;
}

// The collector's output: the store (--db) or the CSV file, opened before the broker is asked,
// so that a refused CSV or an unusable database touch no broker.
class CollectOutput {
  public:
    explicit CollectOutput(const CollectOptions& options) : options_(options) {}

    int open() {
        if (!options_.db.empty()) {
            std::string error;
            store_ = fleet::open_store(options_.db, fleet::StoreUse::kCollect, &error,
                                       options_.db_access);
            if (!store_) {
                std::fprintf(stderr, "tavrin: %s\n", error.c_str());
                return 1;
            }
            to_store_ = std::make_unique<fleet::StoreOutput>(*store_, options_.confirm);
            prune_when_due();
        }
        if (!options_.csv.empty()) {
            if (const int rc = csv_.open(options_); rc != 0) return rc;
        }
        return 0;
    }

    // --keep: at the start, then each hour. A prune that fails is told and tried again an
    // hour later; the readings go on being stored, and the exit status is 1.
    void prune_when_due() {
        const auto now = std::chrono::steady_clock::now();
        if (!options_.keep || !store_ || (pruned_ && now - *pruned_ < kPruneEvery)) return;
        pruned_ = now;
        if (!prune(*store_, options_)) prune_failed_ = true;
    }

    fleet::BatchOutput& batches() {
        if (to_store_) return *to_store_;
        return csv_;
    }

    // The closing lines: the counts on stderr, the table on stdout.
    int finish(int status, const fleet::CollectCounts& counts) {
        if (prune_failed_ && status == 0) status = 1;
        std::fprintf(stderr,
                     "tavrin: collected %ld readings (%ld duplicates dropped, %ld malformed "
                     "messages); left out as well: %ld conflicting readings, %ld messages of "
                     "another station's run, %ld refused for their time or unit\n",
                     counts.stored, counts.duplicates, counts.malformed, counts.conflicts,
                     counts.another_owner, counts.refused);
        if (csv_.is_open() && !csv_.close() && status == 0) {
            std::fprintf(stderr, "tavrin: %s\n", csv_.failure().c_str());
            status = 1;
        }
        if (status == 0 && options_.summary && store_)
            return print_summary(*store_, options_.summary_query);
        return status;
    }

  private:
    const CollectOptions& options_;
    std::unique_ptr<fleet::ReadingStore> store_;
    std::unique_ptr<fleet::StoreOutput> to_store_;
    CsvOutput csv_;
    std::optional<std::chrono::steady_clock::time_point> pruned_;
    bool prune_failed_ = false;
};

}  // namespace

int run_collect(const CollectOptions& options) {
    if (!options.import_csv.empty())
        return import_log(options.db, options.db_access, options.import_csv);
    if (!options.broker && options.keep) return prune_once(options);
    if (!options.broker) return summarise(options);
    InterruptWatch interrupt("tavrin: stopping: storing what has come\n");
    CollectOutput output(options);
    if (const int rc = output.open(); rc != 0) return rc;
    const std::string client_id =
        options.client_id.empty() ? default_client_id(options) : options.client_id;
    std::string error;
    auto collector = fleet::connect_collector(*options.broker, client_id, options.share_group,
                                              output.batches(), &error);
    if (!collector) {
        std::fprintf(stderr, "tavrin: %s\n", error.c_str());
        return 1;
    }
    // Between batches, on the thread that writes them: the prune never meets a batch.
    const int status = collector->collect([&](std::chrono::steady_clock::time_point until) {
        output.prune_when_due();
        return interrupt.wait_until(until);
    });
    return output.finish(status, collector->counts());
}

}  // namespace tavrin::tool
