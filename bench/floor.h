// The floor: the driver's conversation made by hand, with nothing but the system calls any
// program needs for it (raw termios, one write per frame, ppoll and read until the expected
// bytes are in). The bytes come from a recording of the driver itself, so the floor sends
// exactly what the driver sends and waits for exactly what it receives.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin_serial.h"

namespace bench {

// One write of the driver and the bytes that came back before its next write.
struct Step {
    std::string bytes;
    std::size_t expect = 0;
    bool frame() const { return bytes.size() > 1; }  // a frame (not an ACK or NAK)
};

// A recorded conversation: what the driver wrote and how much it received in reply.
struct Script {
    std::vector<Step> steps;
    std::size_t exchanges() const {
        std::size_t n = 0;
        for (const Step& s : steps)
            n += s.frame() ? 1 : 0;
        return n;
    }
    std::size_t received() const {
        std::size_t n = 0;
        for (const Step& s : steps)
            n += s.expect;
        return n;
    }
};

// Records the host's side of the wire while it lives (the serial layer's trace hook).
class Recorder {
  public:
    Recorder() { tavrin_serial_set_trace(&Recorder::hook, this); }
    ~Recorder() { tavrin_serial_set_trace(nullptr, nullptr); }
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    const Script& script() const { return script_; }

  private:
    static void TAVRIN_CALL hook(void* self, int /*port*/, tavrin_trace_direction direction,
                                 const unsigned char* bytes, std::size_t count,
                                 std::int64_t /*time_ns*/) {
        Script& s = static_cast<Recorder*>(self)->script_;
        if (direction == TAVRIN_TRACE_OUT) {
            s.steps.push_back({std::string(reinterpret_cast<const char*>(bytes), count), 0});
        } else if (direction == TAVRIN_TRACE_IN && !s.steps.empty()) {
            s.steps.back().expect += count;
        }
    }
    Script script_;
};

// How the floor discards input before each frame: not at all, as the driver does (tcflush),
// or by reading whatever is there on the non-blocking descriptor.
enum class Flush { kNone, kTcflush, kDrainRead };

inline const char* flush_name(Flush f) {
    switch (f) {
        case Flush::kNone:
            return "no flush";
        case Flush::kTcflush:
            return "tcflush";
        case Flush::kDrainRead:
            return "drain read";
    }
    return "?";
}

// A raw descriptor of its own on a device, and the recorded conversation played over it.
class FloorLine {
  public:
    explicit FloorLine(const std::string& device)
        : fd_(::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        termios raw{};
        if (fd_ < 0 || tcgetattr(fd_, &raw) != 0) return;
        cfmakeraw(&raw);
        cfsetspeed(&raw, B19200);
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &raw);
        tcflush(fd_, TCIOFLUSH);
    }
    ~FloorLine() {
        if (fd_ >= 0) ::close(fd_);
    }
    FloorLine(const FloorLine&) = delete;
    FloorLine& operator=(const FloorLine&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Plays the script; false when a write fails or an expected byte does not come in a second.
    bool play(const Script& script, Flush flush) {
        for (const Step& step : script.steps) {
            if (step.frame()) discard(flush);
            if (!send(step.bytes)) return false;
            for (std::size_t got = 0; got < step.expect;) {
                const ssize_t n = receive(1'000'000'000);
                if (n <= 0) return false;
                got += static_cast<std::size_t>(n);
            }
        }
        return true;
    }

    void discard(Flush flush) {
        if (flush == Flush::kTcflush) {
            tcflush(fd_, TCIFLUSH);
        } else if (flush == Flush::kDrainRead) {
            while (::read(fd_, buffer_.data(), buffer_.size()) ==
                   static_cast<ssize_t>(buffer_.size())) {
            }
        }
    }
    bool send(std::string_view bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // One wait of at most timeout_ns and one read: the bytes read, 0 after the time-out.
    ssize_t receive(long long timeout_ns) {
        pollfd p{fd_, POLLIN, 0};
        const timespec wait{static_cast<time_t>(timeout_ns / 1'000'000'000),
                            static_cast<long>(timeout_ns % 1'000'000'000)};
        if (::ppoll(&p, 1, &wait, nullptr) != 1) return 0;
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) ++fills_;
        return n;
    }
    // The reads that brought bytes.
    std::size_t fills() const { return fills_; }

  private:
    int fd_ = -1;
    std::size_t fills_ = 0;
    std::array<char, 1024> buffer_{};  // as large as the serial layer's input buffer
};

}  // namespace bench
