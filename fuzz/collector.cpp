// Fuzzes the collector's message parser: the topic a message came on and its payload, as
// read_collected_message() takes them, parse_reading() and parse_run() on the payload alone, the
// topic's parts, the merged CSV's row and the log's view of the bytes.
//
// Input: the topic, a NUL, then the payload; without a NUL the whole input is the payload of a
// reading on plant/line3/st-a/m1/reading.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "merged_csv.h"
#include "message_format.h"

namespace {

using fuzz::expect;
namespace fleet = tavrin::fleet;

// Has no slash at its end: check_collected() adds one when it joins the parts back into a topic.
// The topic used for an input without a NUL starts with the same text, so the two must change
// together.
constexpr std::string_view kPrefix = "plant/line3";

// A text that may be stored and shown: clean, bounded and, when required, there.
void expect_text(const std::string& text, bool required, std::size_t most, const char* what) {
    expect(fleet::outside_text_error(text).empty(), what);
    expect(text.size() <= most, what, static_cast<long long>(text.size()));
    expect(!required || !text.empty(), what);
}

// Values compare with ==, under which a NaN would differ even from itself; expect_reading()
// therefore checks that the value is finite before it calls this. Two absent values count as
// equal.
void expect_same(const fleet::ReadingMessage& a, const fleet::ReadingMessage& b) {
    expect(a.station == b.station && a.meter == b.meter && a.group == b.group &&
               a.address == b.address && a.run == b.run && a.seq == b.seq && a.time == b.time &&
               a.value == b.value && a.unit == b.unit && a.status == b.status &&
               a.status_name == b.status_name && a.verdict == b.verdict && a.source == b.source,
           "a reading written and read again is another");
}

// The readings count only when the message has an end; without one they may differ after the round
// trip.
void expect_same(const fleet::RunMessage& a, const fleet::RunMessage& b) {
    expect(a.run == b.run && a.station == b.station && a.meter == b.meter && a.group == b.group &&
               a.address == b.address && a.tool == b.tool && a.start == b.start &&
               a.where == b.where && a.line == b.line && a.limits == b.limits &&
               a.source == b.source && a.end == b.end && a.ended == b.ended &&
               (a.end.empty() || a.readings == b.readings),
           "a run message written and read again is another");
}

// The fields of one RFC 4180 record without a line end; false when it is not one.
bool read_csv_record(std::string_view line, std::vector<std::string>& fields) {
    // Starting with one empty field keeps fields.back() valid and makes an empty line one empty
    // field, not none; "a,,b" gives three.
    fields.assign(1, "");
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            // Inside quotes only the quote itself is special, so commas and line ends are kept as
            // text.
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < line.size() && line[i + 1] == '"') {
                fields.back() += '"';
                // Skips the second quote of a pair, which would otherwise be taken for the closing
                // one: "a""b" in quotes reads as a"b.
                ++i;
            } else {
                quoted = false;
                // After a closing quote only a comma or the end may follow. This also stops an
                // empty quoted field from being opened a second time.
                if (i + 1 < line.size() && line[i + 1] != ',') return false;
            }
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '"' && fields.back().empty()) {
            // A quote opens a field only as its first character; after other text, as in a"b, the
            // record is rejected below.
            quoted = true;
        } else if (c == '"' || c == '\n' || c == '\r') {
            return false;
        } else {
            fields.back() += c;
        }
    }
    // Still quoted here means the closing quote never came.
    return !quoted;
}

// What a spreadsheet reads from a text field: the text, a "'" before a leading = + - @.
std::string neutralised(const std::string& text) {
    // Only the first character counts: "-5" becomes "'-5", while "a=b" stays as it is. The empty
    // test must come first, since front() needs a character.
    if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos)
        return "'" + text;
    return text;
}

void expect_csv_row(const fleet::ReadingMessage& r) {
    std::string why;
    const auto row = fleet::merged_csv_row(r, &why);
    expect(row.has_value(), "a clean reading has no CSV row");
    // Checked apart from the parse, because read_csv_record() accepts a line end inside quotes.
    expect(row->find_first_of("\r\n") == std::string::npos, "a CSV row holds a line end");
    std::vector<std::string> fields;
    expect(read_csv_record(*row, fields), "a CSV row that RFC 4180 does not read");
    // Must precede the loop below, which indexes fields up to column 11.
    expect(fields.size() == 12, "a CSV row without its 12 fields",
           static_cast<long long>(fields.size()));
    // Pairs a column with the member it must show. Columns 2, 3, 7 and 9 are counted but not
    // compared.
    const std::pair<std::size_t, const std::string*> texts[] = {
        {0, &r.station}, {1, &r.meter},   {4, &r.run},      {6, &r.time},
        {8, &r.unit},    {10, &r.source}, {11, &r.verdict},
    };
    for (const auto& [column, text] : texts)
        expect(fields[column] == neutralised(*text), "a CSV text field is not the text",
               static_cast<long long>(column));
    expect(fields[5] == std::to_string(r.seq), "the CSV seq");
}

void expect_reading(const fleet::ReadingMessage& r) {
    for (const std::string* text : {&r.station, &r.meter, &r.run, &r.time})
        expect_text(*text, true, fleet::kMostNameBytes, "a required text of a reading");
    for (const std::string* text : {&r.unit, &r.status_name, &r.verdict, &r.source})
        expect_text(*text, false, fleet::kMostNameBytes, "a text of a reading");
    // Up to 2^53 a double holds every integer exactly.
    expect(r.seq >= 1 && r.seq <= (std::int64_t{1} << 53), "seq out of its range");
    expect(r.group >= 0 && r.group <= 255 && r.address >= 0 && r.address <= 255,
           "an address out of its range");
    // Status 0 demands a value; any other status may come with or without one.
    expect(r.status != 0 || r.value.has_value(), "a good reading without a value");
    // A value needs a unit, but a unit without a value passes.
    expect(!r.value || (std::isfinite(*r.value) && !r.unit.empty()), "a value without a unit");
    expect(r.verdict.empty() || r.verdict == "PASS" || r.verdict == "FAIL", "a verdict");
    std::string error;
    // The comparison is with the parsed reading, not with the input bytes, so an input may be
    // spelled differently from what json() writes.
    const auto again = fleet::parse_reading(r.json(), &error);
    expect(again.has_value(), "a reading written does not read again");
    expect_same(r, *again);
    expect_csv_row(r);
}

void expect_run(const fleet::RunMessage& r) {
    for (const std::string* text : {&r.run, &r.station, &r.meter, &r.start})
        expect_text(*text, true, fleet::kMostNameBytes, "a required text of a run");
    // These four have the larger-text limit kMostTextBytes; the other texts of a run are held to
    // kMostNameBytes.
    for (const std::string* text : {&r.tool, &r.where, &r.line, &r.limits})
        expect_text(*text, false, fleet::kMostTextBytes, "a text of a run");
    for (const std::string* text : {&r.source, &r.end, &r.ended})
        expect_text(*text, false, fleet::kMostNameBytes, "a text of a run");
    std::string error;
    const auto again = fleet::parse_run(r.json(), &error);
    expect(again.has_value(), "a run message written does not read again");
    expect_same(r, *again);
}

// What a log line shows of bytes: printable ASCII only, and bounded.
void expect_shown(std::string_view bytes) {
    const std::string shown = fleet::shown_bytes(bytes, 80);
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned, they fail the second. The cast reports the byte as 0..255.
    for (const char c : shown)
        expect(c >= 0x20 && c < 0x7f, "a log line shows a byte raw", static_cast<unsigned char>(c));
    // Allows four characters for each of 80 bytes and three more, 323 in all, however long the
    // input is.
    expect(shown.size() <= 4 * 80 + 3, "a log line's view is not bounded",
           static_cast<long long>(shown.size()));
}

void check_collected(std::string_view topic, std::string_view payload) {
    using Kind = fleet::CollectedMessage::Kind;
    const fleet::CollectedMessage message = fleet::read_collected_message(kPrefix, topic, payload);
    const fleet::TopicParts parts = fleet::split_topic(kPrefix, topic);
    // An empty kind skips the join, but the reading, run and cleared cases below still demand a
    // kind, so none of them passes with a topic that was not split.
    if (!parts.kind.empty()) {
        expect(std::string(kPrefix) + "/" + parts.station + "/" + parts.meter + "/" + parts.kind ==
                   topic,
               "a topic's parts are not the topic");
    }
    switch (message.kind) {
        case Kind::kReading:
            expect(parts.kind == "reading" && message.reading.station == parts.station &&
                       message.reading.meter == parts.meter,
                   "a reading taken that is not its topic's");
            expect_reading(message.reading);
            // The stored form must be a fixed point: converting it again changes nothing. It is
            // asked for here and not in expect_reading(), which also serves readings parsed from
            // the payload alone.
            expect(fleet::stored_time(message.reading.time) == message.reading.time,
                   "a reading taken whose time is not in the store's form");
            expect(message.reading.unit.empty() ||
                       fleet::ohms_per_unit(message.reading.unit).has_value(),
                   "a reading taken in a unit that is not the driver's");
            break;
        case Kind::kRun:
            expect(parts.kind == "run" && message.run.station == parts.station &&
                       message.run.meter == parts.meter,
                   "a run message taken that is not its topic's");
            expect_run(message.run);
            // Only the start is held to the stored form here; the end is checked just as a bounded
            // text.
            expect(fleet::stored_time(message.run.start) == message.run.start,
                   "a run taken whose start is not in the store's form");
            break;
        case Kind::kRefused:
            expect(message.refused == "time" || message.refused == "unit" ||
                       message.refused == "start" || message.refused == "end",
                   "a message refused without naming its member");
            expect(!message.error.empty(), "a message refused without a reason");
            expect_shown(message.error);
            break;
        case Kind::kRunCleared:
            expect(parts.kind == "run" && payload.empty(), "a run cleared by what is not one");
            break;
        case Kind::kMalformed:
            expect(!message.error.empty(), "a message left out without a reason");
            expect_shown(message.error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first NUL splits the input and later ones stay in the payload. An input that begins with
    // NUL has an empty topic.
    const std::size_t nul = input.find('\0');
    const std::string_view topic =
        nul == std::string_view::npos ? "plant/line3/st-a/m1/reading" : input.substr(0, nul);
    const std::string_view payload = nul == std::string_view::npos ? input : input.substr(nul + 1);
    check_collected(topic, payload);

    // The payload alone, whatever its topic would say.
    std::string error;
    // The same bytes go to both parsers, and a refusal by either is a normal outcome; only what is
    // accepted gets checked.
    if (const auto reading = fleet::parse_reading(payload, &error)) expect_reading(*reading);
    if (const auto run = fleet::parse_run(payload, &error)) expect_run(*run);
    expect_shown(payload);

    // Any text as a CSV field reads back as what a spreadsheet is to see.
    const std::string field = fleet::csv_text_field(payload);
    std::vector<std::string> fields;
    // Exactly one field must come back, even from a payload with commas, quotes or line ends:
    // "=1,2" has to read as the single field "'=1,2".
    expect(read_csv_record(field, fields) && fields.size() == 1 &&
               fields[0] == neutralised(std::string(payload)),
           "a CSV field does not read back");
    // Reached only when every expectation held, since a broken one aborts the process.
    return 0;
}
