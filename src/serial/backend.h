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

// An absolute point on the monotonic clock (nanoseconds, the same clock as monotonic_ns()).
struct Deadline {
    std::int64_t at_ns;
};

// Nanoseconds left until the deadline, never negative.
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
    // purge) it waits for until the deadline at most.
    int (*discard_input)(int port, Deadline deadline);
    // Writes all count bytes before the deadline, or fails with TAVRIN_SERIAL_TIMEOUT.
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
