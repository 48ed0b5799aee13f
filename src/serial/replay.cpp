// replay://FILE: the meter's side of a recorded conversation. Each write must match the next
// recorded host bytes; each read hands out the next recorded meter bytes. Time is virtual: a read
// whose recorded answer lies beyond its time-out, or that has none, times out at once, and the
// clock moves on by the time-out. "?paced" waits out the recorded gaps instead.
//
// The recording is read a line at a time from its file (no allocation); it is checked whole at
// open, so a malformed line fails the open and not a later read.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "serial/backend.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tavrin::serial {
namespace {

constexpr std::size_t kMostEventBytes = 1024;
constexpr std::size_t kLineSize = 3 * kMostEventBytes + 4096;  // the hex and a decoded comment
constexpr const char* kPrefix = "replay://";
constexpr const char* kPacedSuffix = "?paced";
constexpr const char* kMagic = "# tavrin-trace 1";
// How far a recorded answer may lie beyond the read's time-out and still be that read's: the
// recorder stamps a chunk when the read returns, a little after the read began.
constexpr double kSlackMs = 5.0;

enum class Kind { kHost, kMeter, kDiscard };

struct Event {
    double ms = 0.0;
    Kind kind = Kind::kHost;
    std::array<std::uint8_t, kMostEventBytes> bytes{};
    std::size_t count = 0;
    std::size_t used = 0;
    long line = 0;
};

struct Replay {
    std::FILE* file = nullptr;
    bool paced = false;
    long line = 0;  // lines read so far
    bool has_next = false;
    Event next;
    double clock_ms = 0.0;
    std::uint64_t host_offset = 0;  // host bytes matched so far
    int failure = 0;                // a mismatch stays until the port closes
    std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> failure_detail{};
};

std::array<Replay, kLastPort + 1> g_replays;
std::array<char, kLineSize> g_line;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char* skip_spaces(const char* p) {
    while (*p != '\0' && is_space(*p))
        ++p;
    return p;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "12.345": milliseconds, without the locale's say in the decimal point.
const char* parse_ms(const char* p, double* ms) {
    if (*p < '0' || *p > '9') return nullptr;
    double value = 0.0;
    while (*p >= '0' && *p <= '9')
        value = value * 10.0 + (*p++ - '0');
    if (*p == '.') {
        double scale = 0.1;
        for (++p; *p >= '0' && *p <= '9'; ++p, scale /= 10.0)
            value += (*p - '0') * scale;
    }
    *ms = value;
    return p;
}

const char* parse_kind(const char* p, Kind* kind) {
    if (std::strncmp(p, ">>", 2) == 0) {
        *kind = Kind::kHost;
    } else if (std::strncmp(p, "<<", 2) == 0) {
        *kind = Kind::kMeter;
    } else if (std::strncmp(p, "--", 2) == 0) {
        *kind = Kind::kDiscard;
    } else {
        return nullptr;
    }
    return is_space(p[2]) ? p + 2 : nullptr;
}

// One event line: "<ms> <direction> <hex> <hex> ... [# comment]". nullptr when it is one, else
// what is wrong with it.
const char* parse_event(const char* p, Event* event) {
    p = parse_ms(p, &event->ms);
    if (p == nullptr || !is_space(*p)) return "expected a time in milliseconds";
    p = parse_kind(skip_spaces(p), &event->kind);
    if (p == nullptr) return "expected >>, << or -- after the time";
    event->count = 0;
    event->used = 0;
    for (p = skip_spaces(p); *p != '\0' && *p != '#'; p = skip_spaces(p)) {
        const int high = hex_value(p[0]);
        const int low = high < 0 ? -1 : hex_value(p[1]);
        if (low < 0 || (p[2] != '\0' && !is_space(p[2]))) return "expected two hex digits a byte";
        if (event->count == kMostEventBytes) return "more than 1024 bytes on one line";
        event->bytes[event->count++] = static_cast<std::uint8_t>(high * 16 + low);
        p += 2;
    }
    return event->count == 0 ? "no bytes after the direction" : nullptr;
}

bool blank_or_comment(const char* line) {
    const char* p = skip_spaces(line);
    return *p == '\0' || *p == '#';
}

// Reads lines up to the next event; false at the end of the file or on a malformed line (then
// *error says what is wrong).
bool read_event(Replay& r, Event* event, const char** error) {
    *error = nullptr;
    while (std::fgets(g_line.data(), static_cast<int>(g_line.size()), r.file) != nullptr) {
        ++r.line;
        if (std::strchr(g_line.data(), '\n') == nullptr && !std::feof(r.file)) {
            *error = "the line is too long";
            return false;
        }
        if (blank_or_comment(g_line.data())) continue;
        *error = parse_event(skip_spaces(g_line.data()), event);
        event->line = r.line;
        return *error == nullptr;
    }
    return false;
}

// The next host or meter event into r.next; discarded bytes were handed out when they came.
void advance(Replay& r) {
    const char* error = nullptr;
    do {
        r.has_next = read_event(r, &r.next, &error);
    } while (r.has_next && r.next.kind == Kind::kDiscard);
}

void describe(char* out, std::size_t size, long line, const char* what) {
    std::snprintf(out, size, "recording line %ld: %s", line, what);
}

// The rate of a "# line: 9600 baud, ..." header, or 0.
long header_baud(const char* line) {
    constexpr const char* kLineHeader = "# line:";
    if (std::strncmp(line, kLineHeader, std::strlen(kLineHeader)) != 0) return 0;
    long baud = 0;
    return std::sscanf(line + std::strlen(kLineHeader), "%ld baud", &baud) == 1 ? baud : 0;
}

// Reads the whole recording once: its first line must name the format, every event line must
// parse. The recorded rate lands in *baud (0 when the header names none).
int check_recording(Replay& r, long* baud) {
    std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
    const char* error = nullptr;
    *baud = 0;
    r.line = 0;
    if (std::fgets(g_line.data(), static_cast<int>(g_line.size()), r.file) == nullptr ||
        std::strncmp(g_line.data(), kMagic, std::strlen(kMagic)) != 0) {
        describe(detail.data(), detail.size(), 1L,
                 "not a recording (it must begin with \"# tavrin-trace 1\")");
        set_detail(detail.data());
        return TAVRIN_SERIAL_NOT_A_TTY;
    }
    r.line = 1;
    Event scratch;
    while (read_event(r, &scratch, &error)) {
    }
    if (error != nullptr) {
        describe(detail.data(), detail.size(), r.line, error);
        set_detail(detail.data());
        return TAVRIN_SERIAL_NOT_A_TTY;
    }
    std::rewind(r.file);
    while (std::fgets(g_line.data(), static_cast<int>(g_line.size()), r.file) != nullptr &&
           blank_or_comment(g_line.data())) {
        if (*baud == 0) *baud = header_baud(g_line.data());
    }
    std::rewind(r.file);
    r.line = 0;
    return 0;
}

int open_file(Replay& r, const char* device, const LineSettings& settings) {
    std::array<char, 512> path{};
    std::snprintf(path.data(), path.size(), "%s", device + std::strlen(kPrefix));
    char* query = std::strstr(path.data(), kPacedSuffix);
    const bool paced = query != nullptr && std::strcmp(query, kPacedSuffix) == 0;
    if (paced) *query = '\0';
    r.file = std::fopen(path.data(), "rb");
    if (r.file == nullptr) return TAVRIN_SERIAL_NO_DEVICE;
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

int mismatch(Replay& r, std::uint8_t sent, const char* recorded) {
    std::snprintf(r.failure_detail.data(), r.failure_detail.size(),
                  "host byte %llu (recording line %ld): the driver sent %02X, the recording has %s",
                  static_cast<unsigned long long>(r.host_offset), r.has_next ? r.next.line : r.line,
                  sent, recorded);
    r.failure = TAVRIN_SERIAL_REPLAY_MISMATCH;
    set_detail(r.failure_detail.data());
    return r.failure;
}

int failed(Replay& r) {
    set_detail(r.failure_detail.data());
    return r.failure;
}

int write_replay(int port, const std::uint8_t* data, std::size_t count, Deadline /*deadline*/) {
    Replay& r = g_replays[static_cast<std::size_t>(port)];
    if (r.failure != 0) return failed(r);
    for (std::size_t i = 0; i < count; ++i) {
        if (!r.has_next) return mismatch(r, data[i], "nothing more (its end)");
        if (r.next.kind != Kind::kHost) return mismatch(r, data[i], "the meter's bytes next");
        const std::uint8_t expected = r.next.bytes[r.next.used];
        if (data[i] != expected) {
            std::array<char, 4> hex{};
            std::snprintf(hex.data(), hex.size(), "%02X", expected);
            return mismatch(r, data[i], hex.data());
        }
        ++r.host_offset;
        if (++r.next.used == r.next.count) {
            if (r.next.ms > r.clock_ms) r.clock_ms = r.next.ms;
            advance(r);
        }
    }
    return 0;
}

int read_replay(int port, std::uint8_t* buffer, std::size_t capacity, Deadline deadline,
                std::size_t* received) {
    Replay& r = g_replays[static_cast<std::size_t>(port)];
    *received = 0;
    if (r.failure != 0) return failed(r);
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
    const std::size_t left = r.next.count - r.next.used;
    const std::size_t take = left < capacity ? left : capacity;
    std::memcpy(buffer, r.next.bytes.data() + r.next.used, take);
    r.next.used += take;
    *received = take;
    if (r.next.used == r.next.count) advance(r);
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
