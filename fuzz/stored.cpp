// Fuzzes the collector's stored message as the station reads it: the input is one payload. A
// message the parser takes holds together, is written again as the same message, and confirms
// no seq it lists as missing nor any beyond what it tells of.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "message_format.h"

namespace {

using fuzz::expect;
namespace fleet = tavrin::fleet;

void expect_holds_together(const fleet::StoredMessage& m) {
    expect(!m.run.empty(), "a stored message without its run");
    expect(m.through >= 0 && m.through <= m.stored, "through outside 0..stored", m.through);
    expect(m.missing.size() <= fleet::kMostMissingRanges, "more ranges than a message lists",
           static_cast<long long>(m.missing.size()));
    expect(m.missing.empty() || m.missing.front().first == m.through + 1,
           "the first gap is not right after through", m.through);
    std::int64_t after = m.through;
    for (const fleet::SeqRange& range : m.missing) {
        expect(range.first > after && range.last >= range.first, "ranges out of order",
               range.first);
        expect(m.readings == 0 || range.last <= m.readings, "a range beyond the run's count",
               range.last);
        after = range.last;
    }
    expect(m.readings == 0 || m.stored <= m.readings, "more stored than the run has", m.stored);
}

void expect_confirms_what_it_says(const fleet::StoredMessage& m) {
    const std::int64_t told = m.told_through();
    expect(told >= m.through, "told of less than through", told);
    std::int64_t listed = 0;
    for (const fleet::SeqRange& range : m.missing)
        listed += range.last - range.first + 1;
    // What it confirms, with what it lists, is every seq it tells of; no more than it stores.
    expect(told - listed <= m.stored, "confirms more than it stores", told - listed);
    if (m.missing.size() < fleet::kMostMissingRanges)
        expect(told - listed == m.stored, "confirms other than it stores", told - listed);
    expect(!m.confirms(0) && !m.confirms(told + 1), "confirms a seq it tells nothing of", told);
    if (m.through > 0) expect(m.confirms(m.through), "through not confirmed", m.through);
    std::int64_t after = m.through;
    for (const fleet::SeqRange& range : m.missing) {
        expect(!m.confirms(range.first) && !m.confirms(range.last), "confirms a missing seq",
               range.first);
        // Between the listed ranges every seq is stored.
        if (range.first - 1 > after) {
            expect(m.confirms(range.first - 1), "a seq between the ranges not confirmed",
                   range.first - 1);
        }
        after = range.last;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto message = fleet::parse_stored(payload, &error);
    if (!message) {
        expect(!error.empty(), "a refusal without its sentence");
        return 0;
    }
    expect_holds_together(*message);
    expect_confirms_what_it_says(*message);
    // Written again, it reads as the same message.
    const std::string written = message->json();
    std::string again_error;
    const auto again = fleet::parse_stored(written, &again_error);
    expect(again.has_value(), "a message written from a parsed one is refused");
    expect(again->run == message->run && again->stored == message->stored &&
               again->through == message->through && again->readings == message->readings &&
               again->missing == message->missing && again->time == message->time,
           "a message written again reads differently");
    expect(again->json() == written, "writing is not stable");
    return 0;
}
