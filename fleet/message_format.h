// The messages a station publishes and the collector reads, and the topics they go on: JSON
// in and out, nothing else. Nothing here needs the MQTT or SQLite libraries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::fleet {

// The longest station or meter name, run id or other short text member, in bytes: it keeps the
// summary's columns and the merged CSV's rows readable.
constexpr std::size_t kMostNameBytes = 128;
// The longest of a run's descriptive texts (tool, where, line, limits), in bytes.
constexpr std::size_t kMostTextBytes = 1024;

// Empty when a station or meter name can be one level of a topic, else why not: not empty, at
// most kMostNameBytes, no '/', '+', '#' or control character.
std::string topic_level_error(std::string_view name);

// Empty when a text from outside may be stored and shown as it is, else why not: UTF-8 without
// control characters (C0, DEL or C1), so that it cannot move a terminal's cursor or break a line.
std::string outside_text_error(std::string_view text);

// Bytes from outside as a log line may show them: printable ASCII as it is, a backslash doubled,
// every other byte as \xNN; after `most` bytes, "...".
std::string shown_bytes(std::string_view bytes, std::size_t most);

// The topics of a station's meter.
std::string reading_topic(const std::string& prefix, const std::string& station,
                          const std::string& meter);
std::string run_topic(const std::string& prefix, const std::string& station,
                      const std::string& meter);
std::string status_topic(const std::string& prefix, const std::string& station);
// Where the collector says what it holds of the meter's runs (retained).
std::string stored_topic(const std::string& prefix, const std::string& station,
                         const std::string& meter);

// "2026-05-01T12:34:56.789Z"
std::string utc_time(std::chrono::system_clock::time_point when);

// The RFC 3339 time (YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM), a real date and time, no
// leap second) as the store keeps it: in UTC with milliseconds, utc_time()'s form
// ("2026-05-01T12:34:56.789Z"; digits past the millisecond dropped), which sorts as text in time
// order. nullopt for any other text, or a time outside the years 0000..9999 in UTC.
std::optional<std::string> stored_time(std::string_view text);

// Ohms per unit of the driver's units: "mOHM" 1e-3, "OHM" 1, "kOHM" 1e3; nullopt for another.
std::optional<double> ohms_per_unit(std::string_view unit);
// The value in ohms, as the store's value_ohm; nullopt without a value (a failed reading).
std::optional<double> value_ohm(const std::optional<double>& value, std::string_view unit);

// The sequence numbers first..last, both included.
struct SeqRange {
    std::int64_t first = 0;
    std::int64_t last = 0;
    bool operator==(const SeqRange&) const = default;
};

// A JSON object written one member at a time.
class JsonWriter {
  public:
    JsonWriter& text(std::string_view key, std::string_view value);
    JsonWriter& integer(std::string_view key, std::int64_t value);
    JsonWriter& number(std::string_view key, double value);  // null when not finite
    JsonWriter& null(std::string_view key);
    // [[first,last],...]
    JsonWriter& ranges(std::string_view key, std::span<const SeqRange> ranges);
    // The text, or null when it is empty (no verdict, no limits).
    JsonWriter& text_or_null(std::string_view key, std::string_view value) {
        return value.empty() ? null(key) : text(key, value);
    }
    std::string str() const { return body_ + "}"; }

  private:
    void key(std::string_view name);
    std::string body_ = "{";
};

// A JSON object whose members are strings, numbers, booleans or null (no arrays or objects).
using JsonScalar = std::variant<std::nullptr_t, bool, double, std::string>;
using FlatJson = std::map<std::string, JsonScalar, std::less<>>;
std::optional<FlatJson> parse_flat_json(std::string_view text, std::string* error);

// One reading as published on .../<meter>/reading.
struct ReadingMessage {
    std::string station;
    std::string meter;
    int group = 0;
    int address = 0;
    std::string run;
    std::int64_t seq = 0;         // 1, 2, ... within the run, failed readings included
    std::string time;             // utc_time()
    std::optional<double> value;  // none for a failed reading
    std::string unit;             // "" for a failed reading
    int status = 0;
    std::string status_name;
    std::string verdict;  // "PASS", "FAIL" or "" without limits
    std::string source;   // "meter" or "simulated"

    std::string json() const;
};

// What a topic under the prefix is: <station>/<meter>/<kind>, the kind its last level
// ("reading", "run", "stored"); kind "" for a topic of other levels.
struct TopicParts {
    std::string station;
    std::string meter;
    std::string kind;
};
TopicParts split_topic(std::string_view prefix, std::string_view topic);

// nullopt and a sentence in *error when the payload is not a reading message: a member missing,
// of the wrong type, out of its range, a required text empty, a text too long or not
// outside_text_error()-clean.
std::optional<ReadingMessage> parse_reading(std::string_view payload, std::string* error);
// The same, and the station and meter must be the topic's.
std::optional<ReadingMessage> parse_reading(std::string_view payload, const TopicParts& topic,
                                            std::string* error);

// The run's facts as published (retained) on .../<meter>/run, at its start and again at its end.
struct RunMessage {
    std::string run;
    std::string station;
    std::string meter;
    int group = 0;
    int address = 0;
    std::string tool;  // "tavrin 1.8.0"
    std::string start;
    std::string where;  // "the simulated meter on /dev/pts/4"
    std::string line;   // the line settings
    std::string limits;
    std::string source;
    std::string end;            // "" while running
    std::string ended;          // "complete", "interrupted", "failed"; "" while running
    std::int64_t readings = 0;  // the last sequence number, at the end

    std::string json() const;
};

std::optional<RunMessage> parse_run(std::string_view payload, std::string* error);
// The same, and the station and meter must be the topic's.
std::optional<RunMessage> parse_run(std::string_view payload, const TopicParts& topic,
                                    std::string* error);

// The most ranges a stored message lists: the first ones, the next message carries the rest.
inline constexpr std::size_t kMostMissingRanges = 64;

// What the collector's database holds of one run, retained on .../<meter>/stored after each
// commit that stored readings of it.
struct StoredMessage {
    std::string run;
    std::int64_t stored = 0;        // the run's readings in the database, each seq once
    std::int64_t through = 0;       // every seq 1..through is stored; 0 when seq 1 is not
    std::vector<SeqRange> missing;  // lacking: in order, apart, above through
    std::int64_t readings = 0;      // the count of the run's end message; 0 while it is open
    std::string time;               // utc_time() of the message

    std::string json() const;  // the first kMostMissingRanges ranges
    // The highest seq the message tells about, stored or listed missing: the run's count, or
    // the highest seq the collector has seen; only the last range's end when the list may have
    // been cut.
    std::int64_t told_through() const;
    // True when the message says that the reading with this seq is stored.
    bool confirms(std::int64_t seq) const;
};

// nullopt and a sentence in *error when the payload is not a stored message, or not one that
// holds together (ranges out of order, above the count, more stored than the run has).
std::optional<StoredMessage> parse_stored(std::string_view payload, std::string* error);

// What the collector makes of one message on its subscriptions.
struct CollectedMessage {
    enum class Kind {
        kReading,
        kRun,
        kRunCleared,  // an empty retained run message: a run's topic cleared
        kMalformed,
        // A well-formed reading or run message whose time (time, start, end) is not RFC 3339 or
        // whose unit is not the driver's: reading or run is filled in, refused names the member.
        kRefused,
    };
    Kind kind = Kind::kMalformed;
    ReadingMessage reading;  // kReading, kRefused of a reading
    RunMessage run;          // kRun, kRefused of a run message
    std::string refused;     // kRefused: "time", "unit", "start" or "end"
    std::string error;       // kMalformed, kRefused: why it is left out
};

// Empty when the reading's time and unit are ones the store keeps, else the member that is not
// ("time", "unit") and in *why the sentence. The time then is stored_time()'s form.
std::string refused_member(ReadingMessage& reading, std::string* why);
// The same for a run message's start and end.
std::string refused_member(RunMessage& run, std::string* why);
CollectedMessage read_collected_message(std::string_view prefix, std::string_view topic,
                                        std::string_view payload);

}  // namespace tavrin::fleet
