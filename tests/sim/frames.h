// Frames as the host sends them, for feeding the simulated meter.
#pragma once

#include <string>
#include <string_view>

#include "tavrin_sim.h"

namespace tavrin::sim::test {

inline char hex_upper(int v) {
    return "0123456789ABCDEF"[v & 15];
}

inline std::string address_chars(Address a) {
    return {hex_upper(a.group), hex_upper(a.group), hex_upper(a.device), hex_upper(a.device)};
}

// Frames are built by appending: GCC 12 warns falsely on "literal" + std::string temporaries
// (-Wrestrict, GCC bug 105329).
inline std::string poll(Address a) {
    std::string frame = "\x04";
    frame += address_chars(a);
    frame += "po\x05";
    return frame;
}

// The text frame of a message (a line feed is added), with a check character when check is on.
inline std::string text_frame(Address a, std::string_view message, bool check = true) {
    std::string text = std::string(message) + "\n\x03";
    std::string frame = "\x04";
    frame += address_chars(a);
    frame += "sr\x02";
    frame += text;
    if (check) frame.push_back(static_cast<char>(block_check(text)));
    return frame;
}

// The answer block the meter sends for an answer text.
inline std::string block(std::string_view answer, bool check = true) {
    std::string text = std::string(answer) + "\x03";
    std::string b = "\x02";
    b += text;
    if (check) b.push_back(static_cast<char>(block_check(text)));
    return b;
}

inline const std::string kAckS(1, '\x06');
inline const std::string kNakS(1, '\x15');
inline const std::string kEotS(1, '\x04');

}  // namespace tavrin::sim::test
