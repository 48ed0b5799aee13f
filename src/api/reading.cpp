#include "api/reading.h"

#include <array>
#include <charconv>
#include <cmath>

#include "tavrin.h"

namespace tavrin::reading {
namespace {

// How a value in ohm becomes a value in the range's unit.
enum class Scale { kMilli, kNone, kKilo };

struct Range {
    std::string_view text;  // the meter's name for it in the range answer
    double upper_bound;     // ohm
    Scale scale;
    std::string_view unit;
};

// Index 0 belongs to no range.
constexpr std::array<Range, kRanges + 1> kRangeTable = {{
    {"", 0.0, Scale::kNone, "NONE"},
    {"20MOHM", 0.02, Scale::kMilli, "mOHM"},
    {"200MOHM", 0.2, Scale::kMilli, "mOHM"},
    {"2OHM", 2.0, Scale::kNone, "OHM"},
    {"20OHM", 20.0, Scale::kNone, "OHM"},
    {"200OHM", 200.0, Scale::kNone, "OHM"},
    {"2KOHM", 2000.0, Scale::kKilo, "kOHM"},
    {"20KOHM", 20000.0, Scale::kKilo, "kOHM"},
    {"200KOHM", 200000.0, Scale::kKilo, "kOHM"},
}};

struct UnitMark {
    std::string_view mark;
    std::string_view unit;
};
// "OHM" lies inside the other two marks, so it is searched last.
constexpr std::array<UnitMark, 3> kUnitMarks = {{
    {"MOHM", "mOHM"},
    {"KOHM", "kOHM"},
    {"OHM", "OHM"},
}};

// The meter's overload value is 9.9e37; anything above this limit is no measurement.
constexpr double kValueLimit = 90000000000.0;
constexpr std::int32_t kOhmRange = 3;

std::string_view skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// A signed decimal integer at the start of the text; false when there is none.
bool scan_int(std::string_view text, std::int32_t* value) {
    text = skip_blanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc{} && end != text.data();
}

// A decimal real number (optional sign, fraction and exponent) at the start of the text.
bool scan_real(std::string_view text, double* value) {
    text = skip_blanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars would also take "inf", "nan" and a sign of its own; a number starts with a digit
    // or a point followed by one.
    const bool digit_first = !text.empty() && text.front() >= '0' && text.front() <= '9';
    const bool point_first = text.size() >= 2 && text[0] == '.' && text[1] >= '0' && text[1] <= '9';
    if (!digit_first && !point_first) return false;
    double magnitude = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude,
                                              std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: the exponent's sign tells which.
        const std::string_view number(text.data(), static_cast<std::size_t>(end - text.data()));
        const bool tiny = number.find("e-") != std::string_view::npos ||
                          number.find("E-") != std::string_view::npos;
        magnitude = tiny ? 0.0 : HUGE_VAL;
    } else if (error != std::errc{}) {
        return false;
    }
    *value = negative ? -magnitude : magnitude;
    return true;
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool spelt_ohm_in_any_case(std::string_view three) {
    constexpr std::string_view kOhm = "OHM";
    for (std::size_t i = 0; i < kOhm.size(); ++i) {
        if ((three[i] & ~0x20) != kOhm[i]) return false;
    }
    return true;
}

// True when every "ohm" of the answer, in any letter case, is a unit mark this meter sends: "OHM"
// in capitals, after no letter or after the M (milli) or K (kilo) of its mark. "UOHM", "GOHM",
// "mOHM", "Ohm" and the like would be taken for another unit.
bool marks_are_known(std::string_view answer) {
    for (std::size_t at = 0; at + 3 <= answer.size(); ++at) {
        const std::string_view three = answer.substr(at, 3);
        if (!spelt_ohm_in_any_case(three)) continue;
        if (three != "OHM") return false;
        const char before = at > 0 ? answer[at - 1] : ' ';
        if (is_letter(before) && before != 'M' && before != 'K') return false;
    }
    return true;
}

// The unit of the first mark found in the fetched answer, or an empty view.
std::string_view find_unit_mark(std::string_view answer) {
    for (const UnitMark& m : kUnitMarks) {
        if (answer.find(m.mark) != std::string_view::npos) return m.unit;
    }
    return {};
}

// Every character but the first counts; an answer of fewer than two characters matches nothing.
bool range_matches(std::string_view answer, std::string_view range_text) {
    return answer.size() >= 2 && answer.substr(1) == range_text.substr(1);
}

double scale(double ohm, std::int32_t range) {
    constexpr double kFactor = 1000.0;
    switch (kRangeTable[range].scale) {
        case Scale::kMilli:
            return ohm * kFactor;
        case Scale::kKilo:
            return ohm / kFactor;
        case Scale::kNone:
            break;
    }
    return ohm;
}

}  // namespace

int scan_condition(const char* bytes, std::size_t length, std::int32_t* condition) {
    return scan_int({bytes, length}, condition) ? TAVRIN_OK : TAVRIN_ERR_BAD_ANSWER;
}

int scan_fetch(const char* bytes, std::size_t length, Reading* reading) {
    const std::string_view answer(bytes, length);
    double value = 0.0;
    if (!scan_real(answer, &value) || !marks_are_known(answer)) return TAVRIN_ERR_BAD_ANSWER;
    // A number beyond a double is no reading: above it the meter is overloaded, below it the
    // answer is not one the meter sends.
    if (std::isinf(value)) {
        if (value < 0.0) return TAVRIN_ERR_BAD_ANSWER;
        *reading = overload_reading();
        return TAVRIN_ERR_OVERRANGE;
    }
    *reading = {value, find_unit_mark(answer)};
    return TAVRIN_OK;
}

int scan_range(const char* bytes, std::size_t length, std::int32_t* range) {
    const std::string_view answer(bytes, length);
    for (std::int32_t r = 1; r <= kRanges; ++r) {
        if (range_matches(answer, kRangeTable[r].text)) {
            *range = r;
            return TAVRIN_OK;
        }
    }
    return TAVRIN_ERR_RANGE;
}

bool is_overload(double ohm) {
    return !(ohm <= kValueLimit);
}

Reading overload_reading() {
    return {0.0, kRangeTable[kOhmRange].unit};
}

std::int32_t classify(double ohm) {
    for (std::int32_t range = 1; range <= kRanges; ++range) {
        if (ohm <= kRangeTable[range].upper_bound) return range;
    }
    return kRanges;
}

Reading in_range(double ohm, std::int32_t range) {
    return {scale(ohm, range), kRangeTable[range].unit};
}

}  // namespace tavrin::reading
