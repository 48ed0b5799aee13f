#include "serial/scripted.h"

#include <array>
#include <cstdio>
#include <deque>

#include "serial/backend.h"
#include "serial/serial.h"
#include "tavrin.h"

namespace tavrin::serial::scripted {
namespace {

struct Line {
    bool open = false;
    int baud = 0;
    std::deque<std::string> replies;
    std::string pending;  // on the line, not yet read
    std::string written;
    std::vector<Event> events;
    int fail_open = 0;
    int fail_write = 0;
    int fail_read = 0;
};

std::array<Line, kLastPort + 1>& lines() {
    static std::array<Line, kLastPort + 1> instance;
    return instance;
}

Line& line(int port) {
    return lines().at(static_cast<std::size_t>(port));
}

int take(int& failure) {
    const int code = failure;
    failure = 0;
    return code;
}

int open_line(int port, const char* /*device*/, const LineSettings& settings,
              Deadline /*deadline*/) {
    Line& l = line(port);
    if (const int code = take(l.fail_open)) return code;
    l.open = true;
    l.baud = settings.baud;
    l.events.push_back({Event::Kind::kOpen, {}, settings.baud});
    return 0;
}

void close_line(int port) {
    Line& l = line(port);
    l.open = false;
    l.events.push_back({Event::Kind::kClose, {}, 0});
}

int discard(int port, Deadline /*deadline*/) {
    Line& l = line(port);
    l.pending.clear();
    l.events.push_back({Event::Kind::kFlush, {}, 0});
    return 0;
}

int write_line(int port, const std::uint8_t* data, std::size_t count, Deadline /*deadline*/) {
    Line& l = line(port);
    if (const int code = take(l.fail_write)) return code;
    const std::string bytes(reinterpret_cast<const char*>(data), count);
    l.written += bytes;
    l.events.push_back({Event::Kind::kWrite, bytes, 0});
    if (!l.replies.empty()) {
        l.pending += l.replies.front();
        l.replies.pop_front();
    }
    return 0;
}

int read_line(int port, std::uint8_t* buffer, std::size_t capacity, Deadline /*deadline*/,
              std::size_t* received) {
    Line& l = line(port);
    if (const int code = take(l.fail_read)) return code;
    if (l.pending.empty()) {
        l.events.push_back({Event::Kind::kReadTimeout, {}, 0});
        return TAVRIN_SERIAL_TIMEOUT;
    }
    const std::size_t n = l.pending.size() < capacity ? l.pending.size() : capacity;
    l.pending.copy(reinterpret_cast<char*>(buffer), n);
    l.pending.erase(0, n);
    *received = n;
    return 0;
}

constexpr Backend kScripted{.name = "scripted",
                            .open = open_line,
                            .close = close_line,
                            .discard_input = discard,
                            .write = write_line,
                            .read = read_line};

}  // namespace

void reset() {
    for (int port = kFirstPort; port <= kLastPort; ++port) {
        serial::close(port);
        line(port) = Line{};
    }
}

void reply(int port, std::string_view bytes) {
    line(port).replies.emplace_back(bytes);
}
void arrive(int port, std::string_view bytes) {
    line(port).pending += bytes;
}
void fail_next_open(int port, int code) {
    line(port).fail_open = code;
}
void fail_next_write(int port, int code) {
    line(port).fail_write = code;
}
void fail_next_read(int port, int code) {
    line(port).fail_read = code;
}
const std::string& written(int port) {
    return line(port).written;
}
void clear_written(int port) {
    line(port).written.clear();
}
const std::vector<Event>& events(int port) {
    return line(port).events;
}

int count(int port, Event::Kind kind) {
    int n = 0;
    for (const Event& e : line(port).events)
        n += e.kind == kind ? 1 : 0;
    return n;
}

std::string unread(int port) {
    return line(port).pending;
}
std::size_t queued_replies(int port) {
    return line(port).replies.size();
}
bool is_open(int port) {
    return line(port).open;
}
int baud(int port) {
    return line(port).baud;
}

}  // namespace tavrin::serial::scripted

namespace tavrin::serial {

const Backend& platform_backend() {
    return scripted::kScripted;
}

void platform_default_device(int port, char* out, std::size_t size) {
    std::snprintf(out, size, "scripted:%d", port);
}

}  // namespace tavrin::serial
