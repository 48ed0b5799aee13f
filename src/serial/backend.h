// What a transport provides below the serial layer. The layer keeps the per-port input buffer,
// the time-outs and the last error; a backend only moves bytes and applies line settings.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "serial/serial.h"

namespace tavrin::serial {

struct LineSettings {
    int baud;
    int parity;  // 0 none, 1 odd, 2 even
    int data_bits;
    int stop_bits;
    int input_queue;
    int output_queue;
};

// An absolute point on the monotonic clock (nanoseconds, the same clock as monotonic_ns()), or
// one that starts at the first wait.
struct Deadline {
    // kAtFirstWait: the clock has not been read yet; the time (fresh_ns) runs from the first wait.
    std::int64_t at_ns;
    // The time from the clock reading that set at_ns to at_ns, while nothing of it has been
    // waited: a backend's first wait may take it whole instead of reading the clock again.
    // -1 when unknown: remaining_ns() tells what is left.
    std::int64_t fresh_ns = -1;
};

inline constexpr std::int64_t kAtFirstWait = INT64_MIN;

// A deadline of timeout_ns that starts when a backend first waits: an operation that never
// waits (a write a line takes at once, a flush) reads no clock.
constexpr Deadline deadline_at_first_wait(std::int64_t timeout_ns) {
    return Deadline{kAtFirstWait, timeout_ns};
}

// The deadline with its clock started: itself when it has, else its time from now. A backend
// that may wait more than once starts it before the first wait and keeps the started copy.
Deadline started(Deadline deadline);

// Nanoseconds left until the deadline, never negative; the whole time of one not yet started.
std::int64_t remaining_ns(Deadline deadline);

// Each function works on one port number (1..8) and returns 0 or a negative TAVRIN_SERIAL_* code.
// The layer keeps the port's record (device name, settings, backend) and checks a name and its
// settings once, before open: a backend sees only a non-empty name shorter than 512 bytes,
// parity 0..2, 5..8 data bits, 1 or 2 stop bits and a rate in min_baud..max_baud.
struct Backend {
    const char* name;
    int min_baud = 1;
    int max_baud = INT_MAX;
    // Opens device for port, or applies new settings when the port is open already, before the
    // deadline (what an open may wait for: a connection, a device server's answers). The layer
    // closes a port before it opens another device or transport on it, so an open port is
    // always open on this same device name.
    int (*open)(int port, const char* device, const LineSettings& settings, Deadline deadline);
    void (*close)(int port);
    // Discards what the transport holds of received bytes; what it waits for (a device server's
    // purge) it waits for until the deadline at most. The deadline may start at the first wait.
    int (*discard_input)(int port, Deadline deadline);
    // Writes all count bytes before the deadline, or fails with TAVRIN_SERIAL_TIMEOUT. The
    // deadline may start at the first wait.
    int (*write)(int port, const std::uint8_t* data, std::size_t count, Deadline deadline);
    // Waits until at least one byte has arrived or the deadline has passed, then stores what has
    // arrived (at most capacity bytes) and sets *received. A deadline in the past never waits.
    // TAVRIN_SERIAL_TIMEOUT when nothing arrived in time.
    int (*read)(int port, std::uint8_t* buffer, std::size_t capacity, Deadline deadline,
                std::size_t* received);
};

// The settings of the port's last successful open, as the layer keeps them; meaningful while
// the port is open.
const LineSettings& settings_in_force(int port);

// The backend of the platform this library is built for (posix, win32, or the scripted one of
// the unit tests), chosen by the build.
const Backend& platform_backend();

// The name port n opens when nothing else names its device (/dev/ttyS<n-1>, \\.\COM<n>).
void platform_default_device(int port, char* out, std::size_t size);

// The backend for network names (tcp://, rfc2217://), or nullptr where there is none.
const Backend* network_backend(const char* device);

// The backend that plays a recorded conversation (replay://FILE).
const Backend* replay_backend(const char* device);

}  // namespace tavrin::serial
