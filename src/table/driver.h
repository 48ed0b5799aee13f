// The driver's process-wide state: the instrument table, the driver status, the link state
// and the four working buffers. There is exactly one of each, shared by every instrument; the
// host serialises all calls into the library.
#pragma once

#include <array>
#include <cstdint>

#include "tavrin.h"

namespace tavrin {

using Buffer = std::array<char, MAX_BYTE>;

struct InstrumentTable {
    int32_t set_up = 0;  // 0 until the first open has run tavrin_setup_tables
    std::array<int32_t, TAVRIN_MAX_INSTR> port{};
    std::array<int32_t, TAVRIN_MAX_INSTR> group{};
    std::array<int32_t, TAVRIN_MAX_INSTR> device{};
};

// The link protocol's state: its repetition limit, the repetitions of the exchange under way, and
// whether frames carry a check character (set by each open).
struct LinkState {
    int32_t max_retries = 5;
    int32_t retry_counter = 0;
    int32_t block_check = 0;  // 1: frames carry a check character; any other value: none
};

struct WorkingBuffers {
    Buffer command{};  // the SCPI message and its line feed; the driver's own queries' answers
    Buffer frame{};    // one outgoing frame
    Buffer text{};     // a text with its ETX, for the frame and for the check character
    Buffer receive{};  // the answer text as read from the port
};

struct Driver {
    int32_t status = 0;
    InstrumentTable table;
    LinkState link;
    WorkingBuffers buffers;
};

Driver& driver();
int32_t& status();
InstrumentTable& table();
LinkState& link();
WorkingBuffers& buffers();

// Puts everything back as it is when the library has just been loaded (for tests and fuzzers).
void tavrin_reset_driver();

}  // namespace tavrin
