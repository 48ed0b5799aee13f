// The hash that type-library name tables store for each name: the low word of
// LHashValOfNameSysA for SYS_WIN32 and the English (United States) locale, for ASCII names.
// Loaders that bind names through the name hash only find a name whose stored hash is exact.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavrin::typelib {

// The locale's collation weight of an ASCII character: case-insensitive, and W and Y weigh as
// V and U (so those pairs collide by design); '/' weighs nothing.
constexpr std::uint32_t char_weight(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == 'W') return 'V';
    if (c == 'Y') return 'U';
    if (c == '/') return 0;
    return c;
}

constexpr std::uint16_t name_hash(std::string_view name) {
    std::uint32_t h = 0x0DEADBEE;
    for (char c : name)
        h = h * 37 + char_weight(static_cast<unsigned char>(c));
    return static_cast<std::uint16_t>((h % 65599) & 0xFFFF);
}

static_assert(name_hash("Tavrin") == 0x98c4);
static_assert(name_hash("instrumentID") == name_hash("INSTRUMENTid"));

}  // namespace tavrin::typelib
