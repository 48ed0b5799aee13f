// Device names that choose a transport by a URL scheme ("tcp://", "replay://", ...): the scheme
// is the same in any letter case.
#pragma once

#include <string_view>

namespace tavrin::serial {

// True when name begins with scheme, which is given in lower case.
constexpr bool has_scheme(std::string_view name, std::string_view scheme) {
    if (name.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = name[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != scheme[i]) return false;
    }
    return true;
}

}  // namespace tavrin::serial
