#include <cstring>

#include "link/link.h"
#include "serial/serial.h"
#include "table/driver.h"
#include "table/table.h"

namespace tavrin {
namespace {

constexpr int kMaxTransmissions = 100;
// The text read stops at ETX or after this many bytes; a text this long has no room for its
// ETX and NUL in the 256-byte buffers.
constexpr int kMaxAnswerText = MAX_BYTE - 1;
// How much of an over-long block is read off the line before it is acknowledged.
constexpr int kMaxDrain = 4 * MAX_BYTE;

// A NAK in a select exchange, or a failed check in an answer reception: true while another
// repetition is allowed (and counts it).
bool tavrin_may_repeat() {
    if (link().retry_counter >= link().max_retries) return false;
    ++link().retry_counter;
    return true;
}

// Reads the rest of an over-long answer block through its ETX and check character, so that
// nothing of it is left to confuse the next exchange, and acknowledges it.
void tavrin_drain_block(int port) {
    Buffer& scratch = buffers().text;
    for (int drained = 0; drained < kMaxDrain; drained += kMaxAnswerText) {
        const int n = serial::read_term(port, scratch.data(), kMaxAnswerText, ETX);
        if (serial::last_error() != 0) return;
        if (n < kMaxAnswerText) break;
    }
    if (link().block_check == 1) {
        serial::read_byte(port);
        if (serial::last_error() != 0) return;
    }
    serial::write_byte(port, ACK);
}

// The answer text without its last two characters (the meter's line end) and without ETX;
// a text shorter than two characters hands back the empty text.
void tavrin_hand_back(char* answer, std::size_t text_with_etx) {
    const std::size_t keep = text_with_etx >= 3 ? text_with_etx - 3 : 0;
    std::memmove(answer, buffers().receive.data(), keep);
    answer[keep] = '\0';
}

}  // namespace

int tavrin_select(int32_t instrumentID, std::string_view code, std::string_view text) {
    const int port = tavrin_instrument_port(instrumentID);
    serial::flush_input(port);
    link().retry_counter = 0;
    for (int transmission = 0; transmission < kMaxTransmissions; ++transmission) {
        if (const int sent = tavrin_send_frame(instrumentID, code, text)) return sent;
        const int reply = serial::read_byte(port);
        if (serial::last_error() != 0) return TAVRIN_ERR_READ;
        if (reply == EOT) return TAVRIN_ERR_REFUSED;
        if (reply == ACK) return TAVRIN_OK;
        if (reply == NAK && !tavrin_may_repeat()) return TAVRIN_ERR_RETRIES;
        // Any other byte: send the frame again without counting a repetition.
    }
    // A hundred transmissions without an acknowledgement: the text was not delivered.
    return TAVRIN_ERR_RETRIES;
}

int tavrin_poll(int32_t instrumentID, std::string_view code, std::string_view text, char* answer) {
    const int port = tavrin_instrument_port(instrumentID);
    serial::flush_input(port);
    if (const int sent = tavrin_send_frame(instrumentID, code, text)) return sent;
    const int received = tavrin_read_answer(instrumentID, answer);
    if (received != TAVRIN_OK && received != TAVRIN_ERR_BAD_ANSWER) return received;
    // The meter's byte after the acknowledged block: neither its value nor a time-out matters.
    serial::read_byte(port);
    return received;
}

int tavrin_read_answer(int32_t instrumentID, char* answer) {
    const int port = tavrin_instrument_port(instrumentID);
    Buffer& receive = buffers().receive;
    link().retry_counter = 0;
    for (;;) {
        // The block start: only compared with EOT. When nothing came, the text read fails too.
        if (serial::read_byte(port) == EOT) return TAVRIN_ERR_REFUSED;
        const int n = serial::read_term(port, receive.data(), kMaxAnswerText, ETX);
        if (serial::last_error() != 0) return TAVRIN_ERR_READ;
        if (n >= kMaxAnswerText) {
            tavrin_drain_block(port);
            return TAVRIN_ERR_BAD_ANSWER;
        }
        int received_check = 0;
        if (link().block_check == 1) {
            received_check = serial::read_byte(port);
            if (serial::last_error() != 0) return TAVRIN_ERR_READ;
        }
        receive[static_cast<std::size_t>(n)] = static_cast<char>(ETX);
        receive[static_cast<std::size_t>(n) + 1] = '\0';
        const std::size_t length = std::strlen(receive.data());
        if (link().block_check == 1) {
            // Checked where it lies: no copy of the block.
            if (tavrin_block_check(std::string_view(receive.data(), length)) != received_check) {
                serial::write_byte(port, NAK);
                if (!tavrin_may_repeat()) return TAVRIN_ERR_RETRIES;
                continue;
            }
        }
        serial::write_byte(port, ACK);
        tavrin_hand_back(answer, length);
        return TAVRIN_OK;
    }
}

}  // namespace tavrin
