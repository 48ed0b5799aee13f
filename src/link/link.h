// The addressed block protocol: frames with their check character, and the select and poll
// exchanges. Every operation returns 0 or a status code; the instrument ID must name a slot in
// 0..15 (the callers decide which IDs reach the line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "table/driver.h"
#include "tavrin.h"

namespace tavrin {

inline constexpr std::string_view kSelectCode = "sr";
inline constexpr std::string_view kPollCode = "po";

// A text frame is built in one working buffer: EOT, four address digits, the code, STX, the
// message, its line feed, ETX, the check character when the block check is on, and a NUL.
inline constexpr std::size_t kFrameAroundMessage = 11;

// The longest message a text frame takes.
constexpr std::size_t tavrin_max_message(bool block_check) {
    return std::tuple_size_v<Buffer> - kFrameAroundMessage - (block_check ? 1 : 0);
}
static_assert(tavrin_max_message(true) == TAVRIN_MAX_MESSAGE_CHECKED &&
              tavrin_max_message(false) == TAVRIN_MAX_MESSAGE_UNCHECKED);

// The exclusive-or of every byte of the text (which ends in its ETX), with bit 7 set.
uint8_t tavrin_block_check(std::string_view text);

// The hexadecimal digit that carries an address 0..15 (10..15 as upper-case A..F).
char tavrin_address_digit(int32_t address);

// Builds the poll frame (empty text) or the text frame and writes it: 0, or 230.
int tavrin_send_frame(int32_t instrumentID, std::string_view code, std::string_view text);

// Delivers a text: 0, 230, 231, 300 or 301.
int tavrin_select(int32_t instrumentID, std::string_view code, std::string_view text);
// Polls for the answer and hands its text back into answer (MAX_BYTE bytes, NUL-terminated) on
// success only, with its length in *length when length is given: 0, 230, 231, 300, 301 or 305
// (a text too long for the buffers, or one that holds a NUL).
int tavrin_poll(int32_t instrumentID, std::string_view code, std::string_view text, char* answer,
                std::size_t* length = nullptr);
// Receives an answer block right after the poll frame: 0, 231, 300, 301 or 305.
int tavrin_read_answer(int32_t instrumentID, char* answer, std::size_t* length = nullptr);

}  // namespace tavrin
