// Fuzzes the recording parser of replay:// (src/serial/recording.cpp): the input is a recording's
// text. Every event it yields is well formed (1..1024 bytes, a known direction, times that never
// go back), and written again as the tool's recorder writes it (the trace's columns and the
// decoded text as a comment) it reads back as the same event: whatever --record writes, replay
// reads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "serial/recording.h"
#include "trace.h"

namespace {

using fuzz::expect;
namespace recording = tavrin::serial::recording;

struct Memory {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

int next_byte(void* context) {
    auto* memory = static_cast<Memory*>(context);
    return memory->at < memory->size ? memory->data[memory->at++] : -1;
}

// The events of a recording, until its end or the first line it cannot read; false then.
bool parse(const std::uint8_t* data, std::size_t size, std::vector<recording::Event>* events) {
    static std::vector<char> buffer(recording::kLineBufferSize);
    Memory memory{data, size};
    recording::Parser parser(next_byte, &memory, buffer.data(), buffer.size());
    if (!parser.read_format()) return false;
    recording::Event event;
    for (;;) {
        switch (parser.next(&event)) {
            case recording::Parser::Step::kEvent:
                events->push_back(event);
                break;
            case recording::Parser::Step::kEnd:
                expect(parser.cut_line() == 0 || parser.cut_line() == parser.line(),
                       "a cut line that is not the last", parser.cut_line());
                return true;
            case recording::Parser::Step::kError:
                expect(*parser.error() != '\0', "an error without its words", parser.line());
                return false;
        }
    }
}

void expect_well_formed(const std::vector<recording::Event>& events) {
    double last_ms = 0.0;
    long last_line = 1;
    for (const recording::Event& e : events) {
        expect(e.count >= 1 && e.count <= recording::kMostEventBytes, "an event's byte count",
               static_cast<long long>(e.count));
        expect(e.kind == recording::Kind::kHost || e.kind == recording::Kind::kMeter ||
                   e.kind == recording::Kind::kDiscard,
               "an event of no direction", e.line);
        expect(std::isfinite(e.ms) && e.ms >= last_ms, "a time that goes back", e.line);
        expect(e.line > last_line, "an event line out of order", e.line);
        last_ms = e.ms;
        last_line = e.line;
    }
}

tavrin::tool::TraceDirection direction(recording::Kind kind) {
    switch (kind) {
        case recording::Kind::kHost:
            return tavrin::tool::TraceDirection::kOut;
        case recording::Kind::kMeter:
            return tavrin::tool::TraceDirection::kIn;
        case recording::Kind::kDiscard:
            break;
    }
    return tavrin::tool::TraceDirection::kDiscard;
}

// The events as the recorder writes them, after its header.
std::string as_recorded(const std::vector<recording::Event>& events) {
    tavrin::tool::TraceDecoder decoder(true);
    std::string text =
        std::string(tavrin::tool::kRecordingMagic) + "\n# line: 9600 baud, 8N1, block check on\n";
    for (const recording::Event& e : events) {
        const auto parts = decoder.parts(direction(e.kind), e.bytes.data(), e.count, e.ms);
        text += parts.wire + "  # " + parts.text + "\n";
    }
    return text + "# end: the events above\n";
}

void expect_read_back(const std::vector<recording::Event>& events) {
    const std::string text = as_recorded(events);
    std::vector<recording::Event> again;
    const bool read =
        parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &again);
    expect(read, "a recording as the recorder writes it does not read back");
    expect(again.size() == events.size(), "events lost or gained on the way back",
           static_cast<long long>(again.size()));
    for (std::size_t i = 0; i < events.size(); ++i) {
        const recording::Event& a = events[i];
        const recording::Event& b = again[i];
        expect(a.kind == b.kind && a.count == b.count, "an event changed on the way back",
               static_cast<long long>(i));
        expect(std::equal(a.bytes.begin(), a.bytes.begin() + static_cast<long>(a.count),
                          b.bytes.begin()),
               "an event's bytes changed on the way back", static_cast<long long>(i));
        // The recorder keeps three decimals.
        expect(std::fabs(a.ms - b.ms) <= 0.0005 + a.ms * 1e-12, "a time changed on the way back",
               static_cast<long long>(i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<recording::Event> events;
    parse(data, size, &events);
    expect_well_formed(events);
    expect_read_back(events);
    return 0;
}
