// tavrin scpi: one command, or a query (a text ending in '?') and its answer; with
// --check-errors, the meter's error queue (SYST:ERR?) read after it.
#pragma once

#include <cstdint>
#include <string>

#include "link.h"

namespace tavrin::tool {

struct ScpiOptions {
    std::string message;  // must fit a frame (meter.max_message()); main checks that
    bool check_errors = false;
};

// Exit status: 0, or 1 after a driver failure, an error the meter reports, or a failed write.
int run_scpi(const MeterOptions& meter, const ScpiOptions& options, std::int64_t start_ns);

}  // namespace tavrin::tool
