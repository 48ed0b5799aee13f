#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "api/api.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

// How a value in ohm becomes a value in the range's unit.
enum class Scale { kMilli, kNone, kKilo };

struct Range {
    std::string_view text;  // the meter's name for it in the range answer
    double upper_bound;     // ohm
    Scale scale;
};

constexpr int kRanges = 8;
// Index 0 belongs to no range.
constexpr std::array<std::string_view, kRanges + 1> kUnitTable = {
    "NONE", "mOHM", "mOHM", "OHM", "OHM", "OHM", "kOHM", "kOHM", "kOHM"};
constexpr std::array<Range, kRanges + 1> kRangeTable = {{
    {"", 0.0, Scale::kNone},
    {"20MOHM", 0.02, Scale::kMilli},
    {"200MOHM", 0.2, Scale::kMilli},
    {"2OHM", 2.0, Scale::kNone},
    {"20OHM", 20.0, Scale::kNone},
    {"200OHM", 200.0, Scale::kNone},
    {"2KOHM", 2000.0, Scale::kKilo},
    {"20KOHM", 20000.0, Scale::kKilo},
    {"200KOHM", 200000.0, Scale::kKilo},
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
constexpr int32_t kOhmRange = 3;

std::string_view tavrin_skip_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    return text;
}

// A signed decimal integer at the start of the text; false when there is none.
bool tavrin_scan_int(std::string_view text, int32_t* value) {
    text = tavrin_skip_blanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
    return error == std::errc{} && end != text.data();
}

// A decimal real number (optional sign, fraction and exponent) at the start of the text.
bool tavrin_scan_real(std::string_view text, double* value) {
    text = tavrin_skip_blanks(text);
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

double tavrin_scale(double ohm, int32_t range) {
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

void tavrin_write_unit(char* unit, std::string_view text) {
    std::memcpy(unit, text.data(), text.size());
    unit[text.size()] = '\0';
}

// The unit of the first mark found in the fetched answer, or an empty view.
std::string_view tavrin_find_unit_mark(std::string_view answer) {
    for (const UnitMark& m : kUnitMarks) {
        if (answer.find(m.mark) != std::string_view::npos) return m.unit;
    }
    return {};
}

// The first range whose upper bound holds the value. Above the last bound the value is still
// kilohms, so it is shown in the largest range's unit.
int32_t tavrin_classify(double value) {
    for (int32_t range = 1; range <= kRanges; ++range) {
        if (value <= kRangeTable[range].upper_bound) return range;
    }
    return kRanges;
}

// Every character but the first counts; an answer of fewer than two characters matches nothing.
bool tavrin_range_matches(std::string_view answer, std::string_view range_text) {
    return answer.size() >= 2 && answer.substr(1) == range_text.substr(1);
}

// 0 with the range number written, or the exchange's code, or 304 for an unknown range text.
int tavrin_query_range(int32_t instrumentID, int32_t* range) {
    status() = TAVRIN_OK;
    char* answer = buffers().command.data();
    if (tavrin_query_text(instrumentID, ":SENS:RES:RANG?", answer) != TAVRIN_OK) return status();
    const std::string_view text(answer);
    for (int32_t r = 1; r <= kRanges; ++r) {
        if (tavrin_range_matches(text, kRangeTable[r].text)) {
            *range = r;
            return status();
        }
    }
    status() = TAVRIN_ERR_RANGE;
    return status();
}

// Queries a condition register; 0 with its value, or the failure code in the driver status.
int tavrin_query_condition(int32_t instrumentID, const char* query, int32_t* condition) {
    char* answer = buffers().command.data();
    if (tavrin_query_text(instrumentID, query, answer) != TAVRIN_OK) return status();
    if (!tavrin_scan_int(answer, condition)) status() = TAVRIN_ERR_BAD_ANSWER;
    return status();
}

// The value without unit mark: the unit and the scale come from the meter's range.
int tavrin_deliver_in_range(int32_t instrumentID, double* measuringValue, char* unit) {
    if (!(*measuringValue <= kValueLimit)) {
        *measuringValue = 0.0;
        tavrin_write_unit(unit, kUnitTable[kOhmRange]);
        status() = TAVRIN_ERR_OVERRANGE;
        return status();
    }
    int32_t range = 0;
    if (tavrin_query_range(instrumentID, &range) != TAVRIN_OK) {
        if (status() != TAVRIN_ERR_RETRIES) return status();
        range = tavrin_classify(*measuringValue);
        status() = TAVRIN_OK;
    }
    tavrin_write_unit(unit, kUnitTable[range]);
    *measuringValue = tavrin_scale(*measuringValue, range);
    return status();
}

int tavrin_check_instrument(int instrumentID) {
    status() = TAVRIN_OK;
    return tavrin_check_int(instrumentID, 1, TAVRIN_MAX_INSTR - 1, TAVRIN_ERR_ARG1);
}

}  // namespace
}  // namespace tavrin

extern "C" {

TAVRIN_API int TAVRIN_CALL tavrin_meas_start(int instrumentID) {
    using namespace tavrin;
    if (tavrin_check_instrument(instrumentID) != 0) return status();
    return tavrin_send_text(instrumentID, "INIT");
}

TAVRIN_API int TAVRIN_CALL tavrin_meas_stop(int instrumentID) {
    using namespace tavrin;
    if (tavrin_check_instrument(instrumentID) != 0) return status();
    return tavrin_send_text(instrumentID, "ABORT");
}

TAVRIN_API int TAVRIN_CALL tavrin_meas_read(int instrumentID, double* measuringValue, char* unit) {
    using namespace tavrin;
    if (tavrin_check_instrument(instrumentID) != 0) return status();
    if (measuringValue == nullptr || unit == nullptr) {
        status() = measuringValue == nullptr ? TAVRIN_ERR_ARG2 : TAVRIN_ERR_ARG3;
        return status();
    }
    int32_t condition = 0;
    if (tavrin_query_condition(instrumentID, "STAT:OPER:COND?", &condition) != 0) return status();
    if ((condition & TAVRIN_MEASURING) == 0) {
        status() = TAVRIN_ERR_NOT_MEASURING;
        return status();
    }
    if (tavrin_query_condition(instrumentID, "STAT:QUES:COND?", &condition) != 0) return status();
    if ((condition & TAVRIN_OVERRANGE) != 0) {
        status() = TAVRIN_ERR_OVERRANGE;
        return status();
    }
    char* answer = buffers().command.data();
    if (tavrin_query_text(instrumentID, "fetch?", answer) != TAVRIN_OK) return status();
    double value = 0.0;
    if (!tavrin_scan_real(answer, &value)) {
        status() = TAVRIN_ERR_BAD_ANSWER;
        return status();
    }
    *measuringValue = value;
    const std::string_view marked_unit = tavrin_find_unit_mark(answer);
    if (!marked_unit.empty()) {
        tavrin_write_unit(unit, marked_unit);
        return status();
    }
    return tavrin_deliver_in_range(instrumentID, measuringValue, unit);
}

}  // extern "C"
