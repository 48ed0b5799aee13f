#include <algorithm>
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
constexpr std::int64_t kLongestDrainTimeoutNs = std::int64_t{1'000'000} * 1'000'000'000;

// A NAK in a select exchange, or a failed check in an answer reception: true while another
// repetition is allowed (and counts it).
bool tavrin_may_repeat() {
    if (link().retry_counter >= link().max_retries) return false;
    ++link().retry_counter;
    return true;
}

// Reads the rest of an over-long answer block off the line: through its ETX and check character,
// which are then acknowledged, or until the line stays silent for one time-out. However long the
// block, the drain ends after as many time-outs as a select exchange may take at most.
void tavrin_drain_block(int port) {
    Buffer& scratch = buffers().text;
    // The layer takes time-outs of up to 1e9 s; a hundred of those would not fit.
    const std::int64_t timeout = std::min(serial::timeout_ns(port), kLongestDrainTimeoutNs);
    const std::int64_t end_ns = serial::monotonic_ns() + kMaxTransmissions * timeout;
    for (;;) {
        const int n = serial::read_term(port, scratch.data(), kMaxAnswerText, ETX);
        const bool timed_out = serial::last_error() != 0;
        if (timed_out && n == 0) return;  // silence: the block's end never came
        if (!timed_out && n < kMaxAnswerText) break;
        if (serial::monotonic_ns() >= end_ns) return;
    }
    if (link().block_check == 1) {
        serial::read_byte(port);
        if (serial::last_error() != 0) return;
    }
    serial::write_byte(port, ACK);
}

// The answer text without its last two characters (the meter's line end) and without ETX;
// a text shorter than two characters hands back the empty text. Returns its length.
std::size_t tavrin_hand_back(char* answer, std::size_t text_with_etx) {
    const std::size_t keep = text_with_etx >= 3 ? text_with_etx - 3 : 0;
    std::memmove(answer, buffers().receive.data(), keep);
    answer[keep] = '\0';
    return keep;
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

int tavrin_poll(int32_t instrumentID, std::string_view code, std::string_view text, char* answer,
                std::size_t* length) {
    const int port = tavrin_instrument_port(instrumentID);
    serial::flush_input(port);
    if (const int sent = tavrin_send_frame(instrumentID, code, text)) return sent;
    const int received = tavrin_read_answer(instrumentID, answer, length);
    if (received != TAVRIN_OK && received != TAVRIN_ERR_BAD_ANSWER) return received;
    // The meter's byte after the acknowledged block: neither its value nor a time-out matters.
    serial::read_byte(port);
    return received;
}

int tavrin_read_answer(int32_t instrumentID, char* answer, std::size_t* length) {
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
        // The text is the n bytes received, whatever they hold.
        const auto text_length = static_cast<std::size_t>(n);
        receive[text_length] = static_cast<char>(ETX);
        receive[text_length + 1] = '\0';
        if (link().block_check == 1) {
            std::memcpy(buffers().text.data(), receive.data(), text_length + 2);
            const std::string_view copy(buffers().text.data(), text_length + 1);
            if (tavrin_block_check(copy) != received_check) {
                serial::write_byte(port, NAK);
                if (!tavrin_may_repeat()) return TAVRIN_ERR_RETRIES;
                continue;
            }
        }
        serial::write_byte(port, ACK);
        // A text that holds a NUL cannot be handed on as a C string.
        if (std::memchr(receive.data(), '\0', text_length) != nullptr) return TAVRIN_ERR_BAD_ANSWER;
        const std::size_t kept = tavrin_hand_back(answer, text_length + 1);
        if (length != nullptr) *length = kept;
        return TAVRIN_OK;
    }
}

}  // namespace tavrin
