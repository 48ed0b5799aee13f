// What the fuzz targets share: reading typed values off the fuzzer's bytes, building the meter's
// blocks, putting the driver and the line back between inputs, and checking the host's traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "serial/scripted.h"
#include "serial/serial.h"
#include "table/driver.h"
#include "tavrin.h"
#include "tavrin_serial.h"
#include "wire.h"

namespace fuzz {

namespace scripted = tavrin::serial::scripted;

// A broken expectation is a finding: print it and abort, so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what, long long detail) {
    std::fprintf(stderr, "fuzz expectation broken: %s (%lld)\n", what, detail);
    std::abort();
}

inline void expect(bool condition, const char* what, long long detail = 0) {
    if (!condition) fail(what, detail);
}

// Typed values taken off the front of the input; an exhausted input yields zeros and empty
// chunks, so every input is a complete script.
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ == size_; }

    std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }

    std::int32_t i32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(u8()) << (8 * i);
        return static_cast<std::int32_t>(v);
    }

    // A small signed integer: most of the interesting argument values lie in -128..127.
    int small() { return static_cast<std::int8_t>(u8()); }

    double f64() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits |= static_cast<std::uint64_t>(u8()) << (8 * i);
        double v = 0;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    // A length byte (255: a second one is added to it), then that many bytes (fewer when the
    // input ends). Up to 510 bytes: enough for an answer longer than the driver's buffers.
    std::string chunk() {
        std::size_t n = u8();
        if (n == 255) n += u8();
        return bytes(n);
    }
    // Two length bytes (little-endian), then that many bytes.
    std::string long_chunk() {
        const std::size_t n = u8();
        return bytes(n | static_cast<std::size_t>(u8()) << 8);
    }

  private:
    std::string bytes(std::size_t n) {
        const std::size_t take = n < size_ - at_ ? n : size_ - at_;
        std::string out(reinterpret_cast<const char*>(data_ + at_), take);
        at_ += take;
        return out;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

using tavrin::test::wire::block;
using tavrin::test::wire::byte;
using tavrin::test::wire::check_character;

// The driver as just loaded and every line closed and empty, with no device names configured.
inline void reset_all() {
    tavrin::tavrin_reset_driver();
    scripted::reset();
    for (int port = tavrin::serial::kFirstPort; port <= tavrin::serial::kLastPort; ++port)
        tavrin_serial_set_device(port, nullptr);
    tavrin::serial::set_trace(nullptr, nullptr);
}

inline bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// One write of the host must be a whole frame or a single ACK or NAK: EOT, the group digit twice,
// the device digit twice, then "po" ENQ, or "sr" STX text ETX [check character].
inline void expect_host_write(std::string_view w, bool block_check) {
    if (w.size() == 1) {
        expect(w[0] == ACK || w[0] == NAK, "single byte written is neither ACK nor NAK", w[0]);
        return;
    }
    expect(w.size() < MAX_BYTE, "frame longer than its buffer", static_cast<long long>(w.size()));
    expect(w.size() >= 8 && w[0] == EOT, "frame does not start with EOT",
           static_cast<long long>(w.size()));
    expect(is_hex_digit(w[1]) && w[1] == w[2] && is_hex_digit(w[3]) && w[3] == w[4],
           "malformed address digits");
    const std::string_view code = w.substr(5, 2);
    if (code == "po") {
        expect(w.size() == 8 && w[7] == ENQ, "malformed poll frame",
               static_cast<long long>(w.size()));
        return;
    }
    expect(code == "sr" && w[7] == STX, "malformed text frame");
    std::string_view body = w.substr(8);
    if (block_check) {
        expect(!body.empty(), "text frame without check character");
        const char check = body.back();
        body.remove_suffix(1);
        expect(check == check_character(body), "wrong check character in a text frame",
               static_cast<std::uint8_t>(check));
    }
    expect(body.size() >= 2 && body.back() == ETX, "text frame does not end in ETX");
    expect(body[body.size() - 2] == '\n', "text frame without line feed after the message");
}

// Checks every write the host made on the port from event index `from` on; returns how many.
inline int expect_host_writes(int port, std::size_t from, bool block_check) {
    const auto& events = scripted::events(port);
    int writes = 0;
    for (std::size_t i = from; i < events.size(); ++i) {
        if (events[i].kind != scripted::Event::Kind::kWrite) continue;
        expect_host_write(events[i].bytes, block_check);
        ++writes;
    }
    return writes;
}

}  // namespace fuzz
