// The recording format of replay:// (what the tool's --record writes): a parser over a source of
// bytes, without files, clocks or allocation, for the replay backend and the fuzz target.
//
//   recording = "# tavrin-trace 1" LF { line }
//   line      = [ spaces ] ( comment | event ) LF | [ spaces ] LF
//   event     = ms spaces (">>" | "<<" | "--") spaces byte { spaces byte } [ spaces comment ]
//
// A comment may be of any length; the part of an event line before its comment holds at most
// kMostEventBytes bytes. Times never decrease. A last line without its line end that is no
// event was cut short: the recording ends before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrin::serial::recording {

inline constexpr std::size_t kMostEventBytes = 1024;
// Room for the part of a line before its comment: the time, the direction and the hex of the
// most bytes an event holds, with room to spare for blanks.
inline constexpr std::size_t kLineBufferSize = 3 * kMostEventBytes + 4096;
inline constexpr const char* kFormatLine = "# tavrin-trace 1";
// The most digits a time may have before its point (10^15 ms: some 30,000 years).
inline constexpr int kMostTimeDigits = 15;

enum class Kind { kHost, kMeter, kDiscard };

struct Event {
    double ms = 0.0;
    Kind kind = Kind::kHost;
    std::array<std::uint8_t, kMostEventBytes> bytes{};
    std::size_t count = 0;
    long line = 0;
};

// The next byte of the recording (0..255), or -1 at its end.
using NextByte = int (*)(void* context);

class Parser {
  public:
    // Reads through next(context); lines go into buffer (at least a few hundred bytes;
    // kLineBufferSize holds every event line the recorder writes).
    Parser(NextByte next, void* context, char* buffer, std::size_t size)
        : next_(next), context_(context), buffer_(buffer), size_(size) {}

    // The first line: true when it names format version 1, else error() says what it is.
    bool read_format();

    enum class Step { kEvent, kEnd, kError };
    // The next event after blank and comment lines; kEnd at the end of the recording, kError
    // with error() at a line it cannot read.
    Step next(Event* event);

    // What is wrong with the line line() (the last one read), "" when nothing is.
    const char* error() const { return error_; }
    long line() const { return line_; }
    // The rate of the first "# line: <rate> baud" comment before the first event, 0 if none.
    long baud() const { return baud_; }
    // True once a "# end:" comment was read: the recording says the conversation ended there.
    bool declared_end() const { return declared_end_; }
    // The number of a last line that had no line end and was no event (left out), 0 if none.
    long cut_line() const { return cut_line_; }

  private:
    struct Line {
        std::size_t length = 0;  // the bytes kept in the buffer
        bool overflow = false;   // the line went on beyond the buffer
        bool line_end = false;   // it ended with LF (not at the end of the recording)
        long nul_column = 0;     // the first NUL's column (1-based), 0 if none
        bool any = false;        // a line was there at all
    };

    Line read_line();
    const char* check_line(const Line& line);
    void note_comment(const char* text);
    bool fail(const char* what);

    NextByte next_;
    void* context_;
    char* buffer_;
    std::size_t size_;
    const char* error_ = "";
    long line_ = 0;
    long baud_ = 0;
    bool events_seen_ = false;
    bool declared_end_ = false;
    long cut_line_ = 0;
    double last_ms_ = 0.0;
    std::array<char, 96> message_{};  // an error that names a column or a time
};

}  // namespace tavrin::serial::recording
