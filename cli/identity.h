// What a meter's identity (its answer to *IDN?) says about it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace tavrin::tool {

// True when the identity says the meter is the simulated one: its model, the second field of
// "MAKER,MODEL,SERIAL,VERSION", names it so ("TAVRIN,SIMULATED MICRO-OHMMETER,00,1.8"). The
// same rule as Python's tavrin.meter.is_simulated_identity.
inline bool is_simulated_identity(std::string_view identity) {
    const std::size_t first = identity.find(',');
    if (first == std::string_view::npos) return false;
    std::string_view model = identity.substr(first + 1);
    model = model.substr(0, model.find(','));
    std::string upper;
    for (const char c : model)
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find("SIMULATED") != std::string::npos;
}

}  // namespace tavrin::tool
