// The serial operations the driver uses. Each sets the last error: 0 after success, a negative
// TAVRIN_SERIAL_* code after a failure. The driver judges an operation by last_error() read right
// after it, not by its result.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrin::serial {

inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 8;

// Opens the port (port 1 is COM1) with the given line settings; re-opening an open port applies
// the new settings. An empty device name lets the port's configured name decide. The open takes
// at most the larger of the port's time-out and 2 s (connecting to and agreeing the line with a
// device server; a local port opens at once).
int open_config(int port, const char* device_name, int baud, int parity, int data_bits,
                int stop_bits, int input_queue, int output_queue);
// Time-out of each later read or write operation as a whole; 0 never waits.
int set_timeout(int port, double seconds);
// Gives the port the time-out it is about to be set to, before it opens, so that the open is
// bounded by it; needs no open port and sets no last error. A time-out that set_timeout would
// refuse is ignored.
void preset_timeout(int port, double seconds);
// The port's time-out in nanoseconds (that of the last set_timeout, 5 s before any).
std::int64_t timeout_ns(int port);
// The monotonic clock of every deadline of the layer, in nanoseconds.
std::int64_t monotonic_ns();
// Discards every byte received and not yet read (over RFC 2217 also the device server's, waiting
// for its confirmation at most one time-out).
int flush_input(int port);
// Writes count bytes; returns the number written.
int write(int port, const char* data, int count);
int write_byte(int port, int byte);
// The next byte as 0..255, or the negative code.
int read_byte(int port);
// Reads until the terminator (consumed, not stored) or max_count bytes; adds no NUL. Returns the
// number of bytes stored.
int read_term(int port, char* buffer, int max_count, int terminator);
// Closing a port that is not open returns TAVRIN_SERIAL_NOT_OPEN and leaves the last error.
int close(int port);
int last_error();
// Particulars of the last failure that a backend gave (the replay's offset and bytes), or "".
const char* last_detail();
// Called by a backend right before it returns a failure: the words stay with that failure until
// the next operation ends. Longer texts are cut short.
void set_detail(const char* text);

// Sees every byte written and received, with a monotonic time stamp in nanoseconds. Off (null) by
// default; the driver itself never logs.
enum class Direction { kOut, kIn, kDiscard };
using TraceHook = void (*)(void* context, int port, Direction direction, const std::uint8_t* bytes,
                           std::size_t count, std::int64_t time_ns);
void set_trace(TraceHook hook, void* context);

// The device name that port n opens now (set_device, TAVRIN_COM<n> or the default), or nullptr
// with *code (when given) TAVRIN_SERIAL_UNKNOWN_PORT for a port outside 1..8 and
// TAVRIN_SERIAL_BAD_NAME for a TAVRIN_COM<n> too long to open.
const char* device_name(int port, int* code = nullptr);

}  // namespace tavrin::serial
