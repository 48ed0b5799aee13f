/*
 * Turns the byte chunks reported by the serial layer into timed lines of hex and decoded text, and
 * writes them to a stream, a recording or both. TraceGuard registers a hook for its lifetime, and
 * the hook passes each chunk through the guard's decoder. The decoder keeps one state per
 * direction across chunks, and sent bytes also set what is expected from the receiving side, so
 * chunks must arrive once and in order. The first write error on the recording is kept and stops
 * further writing to it.
 */
#include "trace.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "tavrin.h"
#include "tavrin_serial.h"

namespace tavrin::tool {
namespace {

// Indexed by the byte value, 0x00 to 0x1F, so the order matters. byte_name takes the array's size
// as the limit for control characters.
constexpr std::array<std::string_view, 32> kControlNames{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

constexpr int kHeaderBytes = 6;  // group digit twice, device digit twice, two code letters

std::string hex_byte(std::uint8_t byte) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    return {kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

std::string_view arrow(TraceDirection direction) {
    switch (direction) {
        case TraceDirection::kOut:
            return ">>";
        case TraceDirection::kIn:
            return "<<";
        case TraceDirection::kDiscard:
            break;
    }
    return "--";
}

std::string check_mark(std::uint8_t received, std::uint8_t expected) {
    std::string mark = "[check " + hex_byte(received);
    if (received == expected) return mark + " good]";
    return mark + " bad, expected " + hex_byte(expected) + "]";
}

}  // namespace

std::string byte_name(std::uint8_t byte) {
    if (byte < kControlNames.size()) {
        // Appended, not "<" + std::string(...): GCC 12 warns falsely there (-Wrestrict, GCC
        // bug 105329).
        std::string name = "<";
        name += kControlNames[byte];
        name += '>';
        return name;
    }
    if (byte == 0x7F) return "<DEL>";
    if (byte > 0x7F) return "<x" + hex_byte(byte) + ">";
    return std::string(1, static_cast<char>(byte));
}

std::string TraceDecoder::line(TraceDirection direction, const std::uint8_t* bytes,
                               std::size_t count, double ms_since_start) {
    // This moves the frame states just as a direct call of parts() does, so use one or the other
    // for a chunk, not both.
    const Parts p = parts(direction, bytes, count, ms_since_start);
    return p.wire + "  " + p.text;
}

TraceDecoder::Parts TraceDecoder::parts(TraceDirection direction, const std::uint8_t* bytes,
                                        std::size_t count, double ms_since_start) {
    std::array<char, 32> time{};
    std::snprintf(time.data(), time.size(), "%10.3f ", ms_since_start);
    std::string hex;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) hex += ' ';
        hex += hex_byte(bytes[i]);
        switch (direction) {
            case TraceDirection::kOut:
                decode_out(bytes[i], text);
                break;
            case TraceDirection::kIn:
                decode_in(bytes[i], text);
                break;
            case TraceDirection::kDiscard:
                // Shown already when they arrived; they do not move the frame state again.
                text += byte_name(bytes[i]);
                break;
        }
    }
    return {std::string(time.data()) + std::string(arrow(direction)) + ' ' + hex, text};
}

// Not const: stream is one of this decoder's own streams, which it moves on.
// NOLINTNEXTLINE(readability-make-member-function-const)
bool TraceDecoder::decode_text(Stream& stream, std::uint8_t byte, std::string& text) {
    if (stream.state == State::kCheck) {
        // The expected value is the XOR of the text bytes with the top bit set. For INIT<LF><ETX>
        // the XOR is 0x13, so the check character is 0x93.
        text += check_mark(byte, static_cast<std::uint8_t>(stream.check | 0x80));
        stream.state = State::kIdle;
        return true;
    }
    if (stream.state != State::kText) return false;
    // ETX is included in the check, so the XOR comes before the test for it.
    stream.check ^= byte;
    text += byte_name(byte);
    if (byte == ETX) stream.state = block_check_ ? State::kCheck : State::kIdle;
    return true;
}

void TraceDecoder::decode_out(std::uint8_t byte, std::string& text) {
    // Text and check bytes are used up here first, so a control character inside a text does not
    // start a new frame.
    if (decode_text(out_, byte, text)) return;
    text += byte_name(byte);
    switch (out_.state) {
        case State::kHeader:
            // For <EOT>1122sr the count runs from 6 to 0 at the 'r', and the next byte decides
            // what kind of frame it is.
            if (--out_.header_left == 0) out_.state = State::kAfterHeader;
            return;
        case State::kAfterHeader:
            out_.state = byte == STX ? State::kText : State::kIdle;
            // Cleared after STX has been handled, so STX is not part of the check.
            out_.check = 0;
            // The meter answers a poll frame with its block.
            if (byte == ENQ) in_.state = State::kExpectBlock;
            return;
        default:
            break;
    }
    if (byte == EOT) {
        out_.state = State::kHeader;
        out_.header_left = kHeaderBytes;
    } else if (byte == NAK) {
        in_.state = State::kExpectBlock;  // the meter sends its block again
    } else if (byte == ACK) {
        // The block is accepted, so bytes that follow are shown by name only until a new poll or
        // NAK.
        in_.state = State::kIdle;
    }
}

void TraceDecoder::decode_in(std::uint8_t byte, std::string& text) {
    // Received bytes count as text only after decode_out has set kExpectBlock. Otherwise, as with
    // the reply to a command, each byte is just named.
    if (decode_text(in_, byte, text)) return;
    text += byte_name(byte);
    if (in_.state == State::kExpectBlock) {
        // Any byte but EOT (the refusal) opens the answer block.
        in_.state = byte == EOT ? State::kIdle : State::kText;
        // The opening byte is left out of the check, as STX is in the other direction.
        in_.check = 0;
    }
}

// A friend of TraceGuard, so that a plain callback function can reach its private members through
// the context pointer.
struct TraceHookAccess {
    static void TAVRIN_CALL hook(void* context, int /*port*/, tavrin_trace_direction direction,
                                 const unsigned char* bytes, std::size_t count,
                                 std::int64_t time_ns) {
        auto* guard = static_cast<TraceGuard*>(context);
        const TraceDirection dir = direction == TAVRIN_TRACE_OUT  ? TraceDirection::kOut
                                   : direction == TAVRIN_TRACE_IN ? TraceDirection::kIn
                                                                  : TraceDirection::kDiscard;
        // time_ns and start_ns_ must come from the same clock. A difference of 12,345,000 ns is
        // shown as 12.345.
        const double ms = static_cast<double>(time_ns - guard->start_ns_) / 1e6;
        // Decoded once for both outputs, because a second pass over the same bytes would move the
        // frame states again.
        const TraceDecoder::Parts line = guard->decoder_.parts(dir, bytes, count, ms);
        if (guard->out_ != nullptr) {
            std::fprintf(guard->out_, "%s  %s\n", line.wire.c_str(), line.text.c_str());
            // Flushed line by line, so that the trace is complete up to the last chunk if the
            // program ends abruptly.
            std::fflush(guard->out_);
        }
        guard->record_line(line.wire + "  # " + line.text);
    }
};

TraceGuard::TraceGuard(std::FILE* out, std::FILE* record, bool block_check, std::int64_t start_ns,
                       std::string record_name)
    : out_(out),
      record_(record),
      record_name_(std::move(record_name)),
      decoder_(block_check),
      start_ns_(start_ns) {
    // Done last, when all members the hook uses are built. The serial layer now holds this
    // object's address, which is why a guard cannot be copied.
    tavrin_serial_set_trace(&TraceHookAccess::hook, this);
}

TraceGuard::~TraceGuard() {
    // The hook goes first, so that no chunk is handed to a guard whose recording is already
    // closed.
    tavrin_serial_set_trace(nullptr, nullptr);
    close_record();
}

// Nothing more is written after the first failure: the recording stays cut where it failed.
void TraceGuard::record_line(const std::string& line) {
    if (record_ == nullptr || record_error_ != 0) return;
    // Cleared so that a stale value is not taken for the cause. If the failing call sets none, EIO
    // stands in.
    errno = 0;
    if (std::fputs(line.c_str(), record_) < 0 || std::fputc('\n', record_) == EOF ||
        std::fflush(record_) != 0) {
        record_error_ = errno != 0 ? errno : EIO;
    }
}

void TraceGuard::note(const std::string& line) {
    record_line(line);
}

bool TraceGuard::close_record() {
    // Without a recording, or on a second call such as the destructor's after an explicit close,
    // only the stored result is returned.
    if (record_ == nullptr) return record_ok();
    errno = 0;
    const int rc = std::fclose(record_);
    // Set even when fclose fails, because the stream may not be used again after it.
    record_ = nullptr;
    // An earlier write error is kept, as it is the one that cut the recording short.
    if (rc != 0 && record_error_ == 0) record_error_ = errno != 0 ? errno : EIO;
    return record_ok();
}

// Meaningful only once record_ok() is false. Before that the text would carry the message for
// error 0.
std::string TraceGuard::record_failure() const {
    return "cannot write " + record_name_ + ": " + std::strerror(record_error_);
}

}  // namespace tavrin::tool
