// tavrin scpi: one command, or a query (a text ending in '?') and its answer.
#pragma once

#include <cstdint>
#include <string>

#include "link.h"

namespace tavrin::tool {

// The message must fit a frame (meter.max_message()); main checks that as an argument.
int run_scpi(const MeterOptions& meter, const std::string& message, std::int64_t start_ns);

}  // namespace tavrin::tool
