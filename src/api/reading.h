// The grammar of the meter's answers to a measurement read, free of any exchange: each function
// takes the answer text as bytes (without its line end) and returns a value or a driver code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrin::reading {

// The meter's ranges are numbered 1..kRanges in the order of their upper bounds.
inline constexpr std::int32_t kRanges = 8;

// A value and the unit text it is shown in ("mOHM", "OHM" or "kOHM"; empty: no unit yet).
struct Reading {
    double value = 0.0;
    std::string_view unit;
};

// A condition register's answer: a decimal integer after optional blanks and '+'.
// TAVRIN_OK with *condition written, or TAVRIN_ERR_BAD_ANSWER.
int scan_condition(const char* bytes, std::size_t length, std::int32_t* condition);

// The fetched value: a decimal real number after optional blanks, and the unit of the first
// unit mark anywhere in the answer (an empty unit when there is none). TAVRIN_OK with *reading
// written; TAVRIN_ERR_OVERRANGE with the overload reading written for a number above the largest
// double; TAVRIN_ERR_BAD_ANSWER for no number, a number below the lowest double, or an "ohm" that
// is no unit mark of this meter (after another letter than M or K, or in another letter case).
int scan_fetch(const char* bytes, std::size_t length, Reading* reading);

// The range answer ("20MOHM" .. "200KOHM", compared from its second character on).
// TAVRIN_OK with *range (1..kRanges) written, or TAVRIN_ERR_RANGE.
int scan_range(const char* bytes, std::size_t length, std::int32_t* range);

// True for the meter's overload value (9.9e37) and everything else above what it measures,
// also for a value that is not a number.
bool is_overload(double ohm);
// What an overloaded read hands out with TAVRIN_ERR_OVERRANGE.
Reading overload_reading();

// The range a value in ohm falls into when the meter does not tell: the first whose upper bound
// holds it, and the largest range above the last bound.
std::int32_t classify(double ohm);

// A value in ohm shown in the unit of range (1..kRanges).
Reading in_range(double ohm, std::int32_t range);

}  // namespace tavrin::reading
