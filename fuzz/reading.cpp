// Fuzzes the answer grammar of a measurement read on its own, without a line: the input is one
// answer text, read as a condition, a fetched value and a range answer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/reading.h"
#include "fuzz_support.h"

namespace {

using fuzz::expect;
namespace reading = tavrin::reading;

bool is_unit(std::string_view unit) {
    return unit == "mOHM" || unit == "OHM" || unit == "kOHM";
}

void expect_fetch(const char* text, std::size_t size) {
    // Neither start value is a legal result: "canary" is no unit text, so a scan that fails yet
    // writes to its output shows up below.
    reading::Reading fetched{-1.0, "canary"};
    const int rc = reading::scan_fetch(text, size, &fetched);
    expect(rc == TAVRIN_OK || rc == TAVRIN_ERR_OVERRANGE || rc == TAVRIN_ERR_BAD_ANSWER,
           "fetch code outside its catalogue", rc);
    // Overrange is the one failure that does write its output, so it has to return before the
    // check that a failure left the start values alone.
    if (rc == TAVRIN_ERR_OVERRANGE) {
        expect(fetched.value == 0.0 && fetched.unit == "OHM", "an overload that is not 0.0 OHM");
        return;
    }
    if (rc != TAVRIN_OK) {
        expect(fetched.value == -1.0 && fetched.unit == "canary", "fetch written on failure");
        return;
    }
    expect(std::isfinite(fetched.value), "a fetched value that is not finite");
    // An answer may carry a number without a unit, which leaves the unit empty.
    expect(fetched.unit.empty() || is_unit(fetched.unit), "fetched unit outside the unit texts");
    // An overload value belongs to no range, so classify is asked only about values below it.
    if (reading::is_overload(fetched.value)) return;
    const std::int32_t range = reading::classify(fetched.value);
    expect(range >= 1 && range <= reading::kRanges, "classified outside the ranges", range);
    const reading::Reading shown = reading::in_range(fetched.value, range);
    expect(is_unit(shown.unit), "range unit outside the unit texts", range);
    // Only NaN fails here; an infinite scaled value would pass.
    expect(!std::isnan(shown.value), "a scaled value that is not a number", range);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input has no terminating NUL, so each scan gets the size with the pointer.
    const char* text = reinterpret_cast<const char*>(data);
    std::int32_t condition = 0;
    const int condition_rc = reading::scan_condition(text, size, &condition);
    expect(condition_rc == TAVRIN_OK || condition_rc == TAVRIN_ERR_BAD_ANSWER,
           "condition code outside its catalogue", condition_rc);

    expect_fetch(text, size);

    std::int32_t range = -1;
    const int range_rc = reading::scan_range(text, size, &range);
    expect(range_rc == TAVRIN_OK || range_rc == TAVRIN_ERR_RANGE,
           "range code outside its catalogue", range_rc);
    // -1 lies outside 1..kRanges, so a refused answer must leave it there; a failure that stored 0
    // would be reported.
    expect(range_rc == TAVRIN_OK ? range >= 1 && range <= reading::kRanges : range == -1,
           "range answer out of its numbers", range);
    return 0;
}
