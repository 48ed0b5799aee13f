// replay://FILE: the meter's side of a recorded conversation. Each write must match the next
// recorded host bytes; each read hands out the next recorded meter bytes. Time is virtual: a read
// whose recorded answer lies beyond its time-out, or that has none, times out at once, and the
// clock moves on by the time-out. "?paced" waits out the recorded gaps instead, before the
// host's bytes as well as before the meter's.
//
// The recording is read a line at a time from its file by the format's parser (no allocation);
// it is checked whole at open, so a malformed line fails the open and not a later read. Past its
// last event every write, and every read of a recording that does not say it ended there ("#
// end:"), fails with TAVRIN_SERIAL_REPLAY_END: the recording was cut short.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "serial/backend.h"
#include "serial/recording.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

#ifdef _WIN32
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tavrin::serial {
namespace {

using recording::Event;
using recording::Kind;
using recording::Parser;

constexpr const char* kPrefix = "replay://";
constexpr const char* kPacedSuffix = "?paced";
// How far a recorded answer may lie beyond the read's time-out and still be that read's: the
// recorder stamps a chunk when the read returns, a little after the read began.
constexpr double kSlackMs = 5.0;

struct Replay {
    std::FILE* file = nullptr;
    bool paced = false;
    bool declared_end = false;  // the recording says the conversation ended after its last event
    long cut_line = 0;          // a last line cut short, left out
    long line = 0;              // the line of the last event read
    bool has_next = false;
    Event next;
    double clock_ms = 0.0;
    std::uint64_t host_offset = 0;  // host bytes matched so far
    int failure = 0;                // a mismatch or the end stays until the port closes
    std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> failure_detail{};
    std::array<char, recording::kLineBufferSize> buffer{};
    Parser parser{nullptr, nullptr, nullptr, 0};  // over file and buffer once open
    std::size_t used = 0;                         // bytes of next handed out or matched
};

std::array<Replay, kLastPort + 1> g_replays;

int next_byte(void* file) {
    return std::getc(static_cast<std::FILE*>(file));
}

void describe(char* out, std::size_t size, long line, const char* what) {
    std::snprintf(out, size, "recording line %ld: %s", line, what);
}

// Reads the whole recording once: its first line must name the format, every event line must
// parse. The recorded rate lands in *baud (0 when the header names none).
int check_recording(Replay& r, long* baud) {
    Parser parser(next_byte, r.file, r.buffer.data(), r.buffer.size());
    Event scratch;
    if (parser.read_format()) {
        while (parser.next(&scratch) == Parser::Step::kEvent) {
        }
    }
    if (*parser.error() != '\0') {
        std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
        describe(detail.data(), detail.size(), parser.line(), parser.error());
        set_detail(detail.data());
        return TAVRIN_SERIAL_NOT_A_TTY;
    }
    *baud = parser.baud();
    r.declared_end = parser.declared_end();
    r.cut_line = parser.cut_line();
    std::rewind(r.file);
    return 0;
}

// The next host or meter event into r.next; discarded bytes were handed out when they came. A
// line that no longer reads (the file changed since the open) ends the replay with its reason.
void advance(Replay& r) {
    Parser::Step step = Parser::Step::kEnd;
    do {
        step = r.parser.next(&r.next);
    } while (step == Parser::Step::kEvent && r.next.kind == Kind::kDiscard);
    r.has_next = step == Parser::Step::kEvent;
    r.used = 0;
    if (r.has_next) r.line = r.next.line;
    if (step == Parser::Step::kError && r.failure == 0) {
        describe(r.failure_detail.data(), r.failure_detail.size(), r.parser.line(),
                 r.parser.error());
        r.failure = TAVRIN_SERIAL_IO;
    }
}

const char* file_kind(unsigned mode) {
    if (S_ISDIR(mode)) return "a directory";
#ifndef _WIN32
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
#endif
    if (S_ISCHR(mode)) return "a character device";
    return "not a regular file";
}

// The recording's file, or nullptr with the code: a FIFO or a device would hold an open or a
// read for ever, so only a regular file is taken, and its open never waits.
std::FILE* open_regular(const char* path, int* code) {
    const char* kind = nullptr;
    std::FILE* file = nullptr;
#ifdef _WIN32
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        kind = file_kind(st.st_mode);
    } else {
        file = std::fopen(path, "rb");
    }
#else
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) kind = file_kind(st.st_mode);
    if (fd >= 0 && kind == nullptr) file = fdopen(fd, "rb");
    if (fd >= 0 && file == nullptr) ::close(fd);
#endif
    *code = TAVRIN_SERIAL_NO_DEVICE;
    if (kind != nullptr) {
        std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
        std::snprintf(detail.data(), detail.size(),
                      "the recording is %s: a recording is read from a regular file", kind);
        set_detail(detail.data());
        *code = TAVRIN_SERIAL_NOT_A_TTY;
    }
    return file;
}

int open_file(Replay& r, const char* device, const LineSettings& settings) {
    std::array<char, 512> path{};
    std::snprintf(path.data(), path.size(), "%s", device + std::strlen(kPrefix));
    char* query = std::strstr(path.data(), kPacedSuffix);
    const bool paced = query != nullptr && std::strcmp(query, kPacedSuffix) == 0;
    if (paced) *query = '\0';
    int code = 0;
    r.file = open_regular(path.data(), &code);
    if (r.file == nullptr) return code;
    long baud = 0;
    if (const int rc = check_recording(r, &baud)) return rc;
    if (baud != 0 && baud != settings.baud) {
        std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
        std::snprintf(detail.data(), detail.size(),
                      "the recording was made at %ld baud; the port opens at %d", baud,
                      settings.baud);
        set_detail(detail.data());
        return TAVRIN_SERIAL_SETTINGS;
    }
    r.paced = paced;
    r.clock_ms = 0.0;
    r.host_offset = 0;
    r.failure = 0;
    r.parser = Parser(next_byte, r.file, r.buffer.data(), r.buffer.size());
    r.parser.read_format();
    advance(r);
    return 0;
}

void close_replay(int port) {
    Replay& r = g_replays[static_cast<std::size_t>(port)];
    if (r.file != nullptr) std::fclose(r.file);
    r = Replay{};
}

int open_replay(int port, const char* device, const LineSettings& settings, Deadline /*deadline*/) {
    Replay& r = g_replays[static_cast<std::size_t>(port)];
    // Opened again on the same recording: the conversation goes on where it is.
    if (r.file != nullptr) return 0;
    const int rc = open_file(r, device, settings);
    if (rc != 0) close_replay(port);
    return rc;
}

int discard_replay(int /*port*/, Deadline /*deadline*/) {
    return 0;
}

void sleep_ms(double ms) {
    if (ms <= 0.0) return;
#ifdef _WIN32
    Sleep(static_cast<DWORD>(ms));
#else
    timespec t{};
    t.tv_sec = static_cast<time_t>(ms / 1000.0);
    t.tv_nsec = static_cast<long>((ms - static_cast<double>(t.tv_sec) * 1000.0) * 1e6);
    while (nanosleep(&t, &t) != 0) {
    }
#endif
}

int fail_with(Replay& r, int code) {
    r.failure = code;
    set_detail(r.failure_detail.data());
    return code;
}

int mismatch(Replay& r, std::uint8_t sent, const char* recorded) {
    std::snprintf(r.failure_detail.data(), r.failure_detail.size(),
                  "host byte %llu (recording line %ld): the driver sent %02X, the recording has %s",
                  static_cast<unsigned long long>(r.host_offset), r.line, sent, recorded);
    return fail_with(r, TAVRIN_SERIAL_REPLAY_MISMATCH);
}

// The driver wrote (what: "host byte 12: the driver sent 06") or read past the last event.
int ended(Replay& r, const char* what) {
    std::array<char, 80> where{};
    if (r.line != 0) {
        std::snprintf(where.data(), where.size(), "after its last event (line %ld)", r.line);
    } else {
        std::snprintf(where.data(), where.size(), "and it holds no event");
    }
    std::array<char, 80> cut{};
    if (r.cut_line != 0) {
        std::snprintf(cut.data(), cut.size(), "; its last line, %ld, was cut short", r.cut_line);
    }
    std::snprintf(r.failure_detail.data(), r.failure_detail.size(), "%s %s%s", what, where.data(),
                  cut.data());
    return fail_with(r, TAVRIN_SERIAL_REPLAY_END);
}

int failed(Replay& r) {
    set_detail(r.failure_detail.data());
    return r.failure;
}

int write_replay(int port, const std::uint8_t* data, std::size_t count, Deadline /*deadline*/) {
    Replay& r = g_replays[static_cast<std::size_t>(port)];
    if (r.failure != 0) return failed(r);
    for (std::size_t i = 0; i < count; ++i) {
        if (!r.has_next) {
            std::array<char, 64> what{};
            std::snprintf(what.data(), what.size(), "host byte %llu: the driver sent %02X",
                          static_cast<unsigned long long>(r.host_offset), data[i]);
            return ended(r, what.data());
        }
        // Equal bytes are no match where the meter spoke: the recorded conversation has its
        // turn on the other side.
        if (r.next.kind != Kind::kHost) return mismatch(r, data[i], "the meter's bytes next");
        if (r.used == 0 && r.paced) {
            sleep_ms(r.next.ms - r.clock_ms);
            if (r.next.ms > r.clock_ms) r.clock_ms = r.next.ms;
        }
        const std::uint8_t expected = r.next.bytes[r.used];
        if (data[i] != expected) {
            std::array<char, 4> hex{};
            std::snprintf(hex.data(), hex.size(), "%02X", expected);
            return mismatch(r, data[i], hex.data());
        }
        ++r.host_offset;
        if (++r.used == r.next.count) {
            if (r.next.ms > r.clock_ms) r.clock_ms = r.next.ms;
            advance(r);
            if (r.failure != 0) return failed(r);
        }
    }
    return 0;
}

int read_replay(int port, std::uint8_t* buffer, std::size_t capacity, Deadline deadline,
                std::size_t* received) {
    Replay& r = g_replays[static_cast<std::size_t>(port)];
    *received = 0;
    if (r.failure != 0) return failed(r);
    // A recording that does not say it ended after its last event was cut short there: what the
    // meter said next is not in it.
    if (!r.has_next && !r.declared_end) return ended(r, "the driver waits for the meter");
    const double timeout_ms = static_cast<double>(remaining_ns(deadline)) / 1e6;
    const bool answered = r.has_next && r.next.kind == Kind::kMeter &&
                          r.next.ms <= r.clock_ms + timeout_ms + kSlackMs;
    if (!answered) {
        // The recorded meter was silent for this read.
        if (r.paced) sleep_ms(timeout_ms);
        r.clock_ms += timeout_ms;
        return TAVRIN_SERIAL_TIMEOUT;
    }
    if (r.paced) sleep_ms(r.next.ms - r.clock_ms);
    if (r.next.ms > r.clock_ms) r.clock_ms = r.next.ms;
    const std::size_t left = r.next.count - r.used;
    const std::size_t take = left < capacity ? left : capacity;
    std::memcpy(buffer, r.next.bytes.data() + r.used, take);
    r.used += take;
    *received = take;
    if (r.used == r.next.count) advance(r);
    return 0;
}

const Backend kReplay{
    "replay", 1, INT_MAX, open_replay, close_replay, discard_replay, write_replay, read_replay,
};

}  // namespace

const Backend* replay_backend(const char* /*device*/) {
    return &kReplay;
}

}  // namespace tavrin::serial
