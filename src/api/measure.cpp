// The measurement functions as the queries they send: a read asks the operation condition, the
// questionable condition, the value, and (for a value without unit mark) the range. What the
// answers mean is read in api/reading.cpp.
#include <cstring>
#include <string_view>

#include "api/api.h"
#include "api/reading.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

// Sets the driver status to code and returns it.
int tavrin_fail(int code) {
    status() = code;
    return code;
}

// Sends the query; TAVRIN_OK with its answer in the driver's command buffer, or the exchange's
// code in the driver status.
int tavrin_ask(int32_t instrumentID, const char* query, std::string_view* answer) {
    char* text = buffers().command.data();
    std::size_t length = 0;
    if (tavrin_query_text(instrumentID, query, text, &length) != TAVRIN_OK) return status();
    *answer = std::string_view(text, length);
    return TAVRIN_OK;
}

// Queries a condition register ("STAT:OPER:COND?", "STAT:QUES:COND?").
int tavrin_query_condition(int32_t instrumentID, const char* query, int32_t* condition) {
    std::string_view answer;
    if (tavrin_ask(instrumentID, query, &answer) != TAVRIN_OK) return status();
    const int code = reading::scan_condition(answer.data(), answer.size(), condition);
    return code != TAVRIN_OK ? tavrin_fail(code) : status();
}

// "fetch?": the value, and its unit when the answer carries a unit mark; 303 with the overload
// reading for a number beyond a double.
int tavrin_fetch(int32_t instrumentID, reading::Reading* fetched) {
    std::string_view answer;
    if (tavrin_ask(instrumentID, "fetch?", &answer) != TAVRIN_OK) return status();
    const int code = reading::scan_fetch(answer.data(), answer.size(), fetched);
    return code != TAVRIN_OK ? tavrin_fail(code) : status();
}

// ":SENS:RES:RANG?": 0 with the range number written, or the exchange's code, or 304 for an
// unknown range text.
int tavrin_query_range(int32_t instrumentID, int32_t* range) {
    status() = TAVRIN_OK;
    std::string_view answer;
    if (tavrin_ask(instrumentID, ":SENS:RES:RANG?", &answer) != TAVRIN_OK) return status();
    const int code = reading::scan_range(answer.data(), answer.size(), range);
    return code != TAVRIN_OK ? tavrin_fail(code) : status();
}

void tavrin_write_unit(char* unit, std::string_view text) {
    std::memcpy(unit, text.data(), text.size());
    unit[text.size()] = '\0';
}

// The value without unit mark: the unit and the scale come from the meter's range, or from the
// value itself when the range query hits the retry limit.
int tavrin_deliver_in_range(int32_t instrumentID, double* measuringValue, char* unit) {
    if (reading::is_overload(*measuringValue)) {
        const reading::Reading overload = reading::overload_reading();
        *measuringValue = overload.value;
        tavrin_write_unit(unit, overload.unit);
        return tavrin_fail(TAVRIN_ERR_OVERRANGE);
    }
    int32_t range = 0;
    if (tavrin_query_range(instrumentID, &range) != TAVRIN_OK) {
        if (status() != TAVRIN_ERR_RETRIES) return status();
        range = reading::classify(*measuringValue);
        status() = TAVRIN_OK;
    }
    const reading::Reading shown = reading::in_range(*measuringValue, range);
    tavrin_write_unit(unit, shown.unit);
    *measuringValue = shown.value;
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
        return tavrin_fail(measuringValue == nullptr ? TAVRIN_ERR_ARG2 : TAVRIN_ERR_ARG3);
    }
    int32_t condition = 0;
    if (tavrin_query_condition(instrumentID, "STAT:OPER:COND?", &condition) != 0) return status();
    if ((condition & TAVRIN_MEASURING) == 0) return tavrin_fail(TAVRIN_ERR_NOT_MEASURING);
    if (tavrin_query_condition(instrumentID, "STAT:QUES:COND?", &condition) != 0) return status();
    if ((condition & TAVRIN_OVERRANGE) != 0) return tavrin_fail(TAVRIN_ERR_OVERRANGE);
    reading::Reading fetched;
    if (tavrin_fetch(instrumentID, &fetched) != 0 && status() != TAVRIN_ERR_OVERRANGE) {
        return status();
    }
    *measuringValue = fetched.value;
    if (!fetched.unit.empty()) {
        tavrin_write_unit(unit, fetched.unit);
        return status();
    }
    return tavrin_deliver_in_range(instrumentID, measuringValue, unit);
}

}  // extern "C"
