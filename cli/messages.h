// The sentence for every status code, from the table that the Python package reads as well.
#pragma once

#include <string_view>

namespace tavrin::tool {

// The name of a status code in tavrin.h ("TAVRIN_ERR_READ"), or "" for an unknown code.
std::string_view status_name(int code);
// What went wrong and what to check, or "" for an unknown code.
std::string_view status_sentence(int code);

}  // namespace tavrin::tool
