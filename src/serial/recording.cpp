/*
 * Turns a byte source into checked events, one line at a time, in a buffer the caller owns.
 * read_format() must come first, since it consumes the first line and starts the line count;
 * next() then skips blank and comment lines until it has an event, an error or the end. Both rest
 * on read_line(), which leaves a NUL-terminated string that the small helpers scan by pointer,
 * returning nullptr where the text does not fit. Errors are kept as pointers, either to literals
 * or to the parser's own message_.
 */
#include "serial/recording.h"

#include <cstdio>
#include <cstring>

namespace tavrin::serial::recording {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* skip_spaces(const char* p) {
    while (*p != '\0' && is_space(*p))
        ++p;
    return p;
}

// The terminating NUL gives -1 too, which lets parse_event() stop at the end of the text without a
// length.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool starts_with(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// "12.345": milliseconds, without the locale's say in the decimal point. nullptr when there is
// no time or it has more digits than any recording's.
const char* parse_ms(const char* p, double* ms) {
    if (*p < '0' || *p > '9') return nullptr;
    double value = 0.0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
        // Leading zeros count as digits. Fifteen digits stay below 2^53, so the whole part is
        // exact in a double.
        if (++digits > kMostTimeDigits) return nullptr;
        value = value * 10.0 + (*p++ - '0');
    }
    // Digits after the point are not limited: "12.345" adds 3 * 0.1, 4 * 0.01 and 5 * 0.001 to 12.
    // A bare "12." passes as 12.
    if (*p == '.') {
        double scale = 0.1;
        for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10.0)
            value += (*p - '0') * scale;
    }
    *ms = value;
    return p;
}

const char* parse_kind(const char* p, Kind* kind) {
    if (starts_with(p, ">>")) {
        *kind = Kind::kHost;
    } else if (starts_with(p, "<<")) {
        *kind = Kind::kMeter;
    } else if (starts_with(p, "--")) {
        *kind = Kind::kDiscard;
    } else {
        return nullptr;
    }
    // A matched prefix means p[2] is at worst the NUL. The blank is required, so ">>06" is
    // refused.
    return is_space(p[2]) ? p + 2 : nullptr;
}

// One event line: "<ms> <direction> <hex> <hex> ... [# comment]". nullptr when it is one, else
// what is wrong with it.
const char* parse_event(const char* p, Event* event) {
    p = parse_ms(p, &event->ms);
    if (p == nullptr || !is_space(*p)) return "expected a time in milliseconds (at most 15 digits)";
    p = parse_kind(skip_spaces(p), &event->kind);
    if (p == nullptr) return "expected >>, << or -- after the time";
    event->count = 0;
    for (p = skip_spaces(p); *p != '\0' && *p != '#'; p = skip_spaces(p)) {
        const int high = hex_value(p[0]);
        // p[1] is read only after p[0] proved to be a digit, so the scan cannot step past the NUL.
        const int low = high < 0 ? -1 : hex_value(p[1]);
        // A byte must end at a blank or the end of the line: "0615" and "06#" are both refused.
        if (low < 0 || (p[2] != '\0' && !is_space(p[2]))) return "expected two hex digits a byte";
        // Tested before the store: byte 1024 still fits, and one more is refused.
        if (event->count == kMostEventBytes) return "more than 1024 bytes on one line";
        event->bytes[event->count++] = static_cast<std::uint8_t>(high * 16 + low);
        p += 2;
    }
    return event->count == 0 ? "no bytes after the direction" : nullptr;
}

// The rate of a "# line: 9600 baud, ..." header, or 0.
long header_baud(const char* line) {
    constexpr const char* kLineHeader = "# line:";
    if (!starts_with(line, kLineHeader)) return 0;
    long baud = 0;
    return std::sscanf(line + std::strlen(kLineHeader), "%ld baud", &baud) == 1 ? baud : 0;
}

// A few characters of text from the file for a message: printable ASCII only.
void printable(const char* text, char* out, std::size_t size) {
    std::size_t n = 0;
    // Stops one short of size to leave room for the NUL, so size must be at least 1. Bytes from
    // 0x80 up become '?' whether char is signed or not.
    for (; text[n] != '\0' && n + 1 < size; ++n)
        out[n] = text[n] >= 0x20 && text[n] < 0x7F ? text[n] : '?';
    out[n] = '\0';
}

}  // namespace

// Reads on to the LF even when the buffer is full, so the next call starts on a fresh line. An
// empty line still sets any; only the end of the source leaves it false.
Parser::Line Parser::read_line() {
    Line line;
    long column = 0;
    for (int c = next_(context_); c >= 0; c = next_(context_)) {
        line.any = true;
        if (c == '\n') {
            line.line_end = true;
            break;
        }
        ++column;
        // The string functions would stop at this byte and hide what follows, so its column is
        // kept for check_line().
        if (c == 0 && line.nul_column == 0) line.nul_column = column;
        if (line.length + 1 < size_) {
            buffer_[line.length++] = static_cast<char>(c);
        } else {
            line.overflow = true;
        }
    }
    buffer_[line.length] = '\0';
    return line;
}

// What makes the line unreadable before its content is looked at, or nullptr.
const char* Parser::check_line(const Line& line) {
    if (line.nul_column != 0) {
        std::snprintf(message_.data(), message_.size(), "a NUL byte in column %ld",
                      line.nul_column);
        return message_.data();
    }
    // A comment may be cut: nothing of it is replayed.
    if (line.overflow && std::memchr(buffer_, '#', line.length) == nullptr) {
        std::snprintf(message_.data(), message_.size(),
                      "the line is too long (more than %zu characters before its comment)",
                      size_ - 1);
        return message_.data();
    }
    return nullptr;
}

// Sees only lines that begin with '#', not a comment behind an event's bytes. A header without a
// readable rate leaves baud_ at 0, so a later one can still set it.
void Parser::note_comment(const char* text) {
    if (!events_seen_ && baud_ == 0) baud_ = header_baud(text);
    if (starts_with(text, "# end:")) declared_end_ = true;
}

// Keeps the pointer, not a copy: what must be a literal or message_. The false result lets
// read_format() return it directly.
bool Parser::fail(const char* what) {
    error_ = what;
    return false;
}

bool Parser::read_format() {
    const Line line = read_line();
    line_ = 1;
    std::size_t length = line.length;
    // Trimming the end lets a first line with CRLF match kFormatLine.
    while (length > 0 && is_space(buffer_[length - 1]))
        buffer_[--length] = '\0';
    if (line.nul_column == 0 && std::strcmp(buffer_, kFormatLine) == 0) return true;
    constexpr const char* kFormatName = "# tavrin-trace";
    // The blank after the name separates "# tavrin-trace 2", an unknown version, from "#
    // tavrin-tracer", which is no recording.
    if (line.nul_column == 0 && starts_with(buffer_, kFormatName) &&
        is_space(buffer_[std::strlen(kFormatName)])) {
        // At most 23 characters of the version are shown, which keeps the whole message within
        // message_.
        std::array<char, 24> version{};
        printable(skip_spaces(buffer_ + std::strlen(kFormatName)), version.data(), version.size());
        std::snprintf(message_.data(), message_.size(),
                      "format version %s is not known (this driver reads version 1)",
                      version.data());
        return fail(message_.data());
    }
    return fail("not a recording (it must begin with \"# tavrin-trace 1\")");
}

Parser::Step Parser::next(Event* event) {
    for (Line line = read_line(); line.any; line = read_line()) {
        ++line_;
        // Comes before the comment test, so a NUL inside a comment is an error as well.
        if (const char* wrong = check_line(line)) {
            fail(wrong);
            return Step::kError;
        }
        const char* text = skip_spaces(buffer_);
        if (*text == '\0') continue;
        if (*text == '#') {
            note_comment(text);
            continue;
        }
        if (const char* wrong = parse_event(text, event)) {
            // A last line such as "1500 << 06 1" without its LF is dropped whole and ends the
            // recording; with an LF it is an error. "1500 << 06" without LF parses and still
            // counts as an event.
            if (!line.line_end) {
                cut_line_ = line_;
                return Step::kEnd;
            }
            fail(wrong);
            return Step::kError;
        }
        // Equal times pass, and the first event has nothing to be compared with.
        if (events_seen_ && event->ms < last_ms_) {
            std::snprintf(message_.data(), message_.size(),
                          "the time goes back, to %.3f ms after %.3f ms", event->ms, last_ms_);
            fail(message_.data());
            return Step::kError;
        }
        events_seen_ = true;
        last_ms_ = event->ms;
        event->line = line_;
        return Step::kEvent;
    }
    return Step::kEnd;
}

}  // namespace tavrin::serial::recording
