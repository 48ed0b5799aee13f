// tavrin measure: INIT, readings at an interval, ABORT and close; a CSV log and a summary.
#pragma once

#include <cstdint>
#include <string>

#include "link.h"

namespace tavrin::tool {

struct MeasureOptions {
    long count = 0;  // 0: until Ctrl-C
    double interval = 1.0;
    std::string csv;
};

// Returns the exit status: 0, 1 after any driver failure, 2 when the CSV cannot be written.
int run_measure(const MeterOptions& meter, const MeasureOptions& options, std::int64_t start_ns);

}  // namespace tavrin::tool
