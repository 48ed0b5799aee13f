// --trace: every chunk of bytes the serial layer writes, receives or discards, one line each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace tavrin::tool {

enum class TraceDirection { kOut, kIn, kDiscard };

// Follows the frames in both directions, so that it can name the control characters and judge
// each check character against the text it closes.
class TraceDecoder {
  public:
    explicit TraceDecoder(bool block_check) : block_check_(block_check) {}

    // "  12.345 >> 04 31 ...  <EOT>1122sr<STX>INIT<LF><ETX>[check 93 good]"
    std::string line(TraceDirection direction, const std::uint8_t* bytes, std::size_t count,
                     double ms_since_start);

    // The same line split where the decoded text begins: a recording puts "# " there.
    struct Parts {
        std::string wire;  // "  12.345 >> 04 31 ..."
        std::string text;  // "<EOT>1122sr..."
    };
    Parts parts(TraceDirection direction, const std::uint8_t* bytes, std::size_t count,
                double ms_since_start);

  private:
    enum class State { kIdle, kHeader, kAfterHeader, kText, kCheck, kExpectBlock };
    struct Stream {
        State state = State::kIdle;
        int header_left = 0;
        std::uint8_t check = 0;
    };

    void decode_out(std::uint8_t byte, std::string& text);
    void decode_in(std::uint8_t byte, std::string& text);
    // Text bytes up to ETX, then the check character when the block check is on.
    bool decode_text(Stream& stream, std::uint8_t byte, std::string& text);

    bool block_check_;
    Stream out_;
    Stream in_;
};

// How a byte appears in the decoded column: printable ASCII as it is, control characters by
// name (<STX>), other bytes as <xNN>.
std::string byte_name(std::uint8_t byte);

// The first line of every recording (--record): replay:// takes only files that begin with it.
inline constexpr const char* kRecordingMagic = "# tavrin-trace 1";

// Sends the serial layer's trace to out (--trace) and to record (--record, a file it then
// owns and closes, named record_name in messages), either may be null, until the guard is
// destroyed.
class TraceGuard {
  public:
    TraceGuard(std::FILE* out, std::FILE* record, bool block_check, std::int64_t start_ns,
               std::string record_name = "the recording");
    ~TraceGuard();
    TraceGuard(const TraceGuard&) = delete;
    TraceGuard& operator=(const TraceGuard&) = delete;

    // A comment line in the recording ("# end: 3 readings"), checked like every line.
    void note(const std::string& line);
    // Closes the recording (a failed close is a failed write); false when anything failed.
    bool close_record();
    // False once a line could not be written to the recording.
    bool record_ok() const { return record_error_ == 0; }
    // "cannot write run.trace: No space left on device"
    std::string record_failure() const;

  private:
    void record_line(const std::string& line);

    std::FILE* out_;
    std::FILE* record_;
    std::string record_name_;
    int record_error_ = 0;
    TraceDecoder decoder_;
    std::int64_t start_ns_;

    friend struct TraceHookAccess;
};

}  // namespace tavrin::tool
