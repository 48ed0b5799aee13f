// tavrin measure: INIT, readings at an interval, ABORT and close; a CSV log and a summary.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "link.h"
#include "output.h"
#include "publish.h"
#include "verdict.h"

namespace tavrin::tool {

struct MeasureOptions {
    long count = 0;  // 0: until Ctrl-C
    double interval = 1.0;
    std::string csv;
    CsvMode csv_mode = CsvMode::kNew;
    std::optional<Limits> limits;
    std::optional<fleet::PublishOptions> publish;  // --publish
    bool reconnect = false;  // on a port failure, open again every second and go on
};

// Exit status: 0 every reading taken and within the limits; 1 a driver failure or a failed
// write; 2 a CSV file that may not or cannot be written; 3 a reading outside the limits;
// 128 + the signal after SIGINT, SIGTERM, SIGHUP, or a closed stdout (141).
int run_measure(const MeterOptions& meter, const MeasureOptions& options, std::int64_t start_ns);

}  // namespace tavrin::tool
