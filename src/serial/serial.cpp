#include "serial/serial.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

#include "serial/backend.h"
#include "serial/scheme.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace tavrin::serial {
namespace {

constexpr std::size_t kInputBufferSize = 1024;
constexpr std::size_t kDeviceNameSize = 512;
constexpr double kDefaultTimeoutSeconds = 5.0;

// The one record of a port: the name it opens, the line settings and backend it is open with, the
// time-out and the input buffer. Backends keep only what their transport holds beyond this (a
// descriptor, a handle, a connection), indexed by the same port number. What every operation
// reads comes first, in one cache line.
struct Port {
    const Backend* backend = nullptr;  // nullptr: closed
    std::int64_t timeout_ns = static_cast<std::int64_t>(kDefaultTimeoutSeconds * 1e9);
    std::size_t head = 0;  // next byte to hand out
    std::size_t tail = 0;  // one past the last byte received
    std::array<std::uint8_t, kInputBufferSize> input{};
    LineSettings settings{};                     // in force while open
    std::array<char, kDeviceNameSize> opened{};  // the device name the backend opened
    std::array<char, kDeviceNameSize> device{};  // set by tavrin_serial_set_device
    std::array<char, kDeviceNameSize> resolved{};
};

struct Layer {
    std::array<Port, kLastPort + 1> ports{};  // index 0 unused: port 0 names no port
    int last_error = 0;
    std::array<char, TAVRIN_SERIAL_DETAIL_SIZE> detail{};
    bool detail_given = false;  // set_detail() since the last operation ended
    TraceHook trace = nullptr;
    void* trace_context = nullptr;
};

Layer& layer() {
    static Layer instance;
    return instance;
}

bool valid_port(int port) {
    return port >= kFirstPort && port <= kLastPort;
}

int fail(int code) {
    Layer& l = layer();
    l.last_error = code;
    if (!l.detail_given) l.detail[0] = '\0';
    l.detail_given = false;
    return code;
}

int succeed() {
    Layer& l = layer();
    l.last_error = 0;
    l.detail[0] = '\0';
    l.detail_given = false;
    return 0;
}

void trace(int port, Direction direction, const std::uint8_t* bytes, std::size_t count) {
    Layer& l = layer();
    if (l.trace != nullptr && count > 0) {
        l.trace(l.trace_context, port, direction, bytes, count, monotonic_ns());
    }
}

// Started at once, for reads: they always wait, and read_term waits more than once on the same
// deadline. The backend's first wait needs no other clock reading.
Deadline deadline_for(const Port& p) {
    return Deadline{monotonic_ns() + p.timeout_ns, p.timeout_ns};
}

// An open may take as long as one operation, and never less than what connecting to a device
// server and agreeing the line settings take on a slow network.
constexpr std::int64_t kShortestOpenNs = 2'000'000'000;

Deadline open_deadline_for(const Port& p) {
    return Deadline{monotonic_ns() + std::max(p.timeout_ns, kShortestOpenNs)};
}

// The layer's time-out in nanoseconds, or -1 for one it does not take.
std::int64_t timeout_from_seconds(double seconds) {
    if (!(seconds >= 0.0) || seconds > 1e9) return -1;
    return static_cast<std::int64_t>(std::llround(seconds * 1e9));
}

// The open port, or nullptr with the last error set.
Port* open_port(int port) {
    if (!valid_port(port)) {
        fail(TAVRIN_SERIAL_UNKNOWN_PORT);
        return nullptr;
    }
    Port& p = layer().ports[port];
    if (p.backend == nullptr) {
        fail(TAVRIN_SERIAL_NOT_OPEN);
        return nullptr;
    }
    return &p;
}

// The transports by the scheme of the device name (written here in lower case); a name without
// one is the platform's port.
struct Transport {
    const char* prefix;
    const Backend* (*backend)(const char* device);
};
constexpr std::array<Transport, 3> kTransports{{
    {"tcp://", network_backend},
    {"rfc2217://", network_backend},
    {"replay://", replay_backend},
}};

// nullptr for a name whose transport this build lacks.
const Backend* backend_for(const char* device) {
    for (const Transport& t : kTransports) {
        if (has_scheme(device, t.prefix)) return t.backend(device);
    }
    return &platform_backend();
}

// The one check of an open's device name and line settings, before any backend sees them.
int check_open(const char* device, const LineSettings& s, const Backend& backend) {
    if (device[0] == '\0') return TAVRIN_SERIAL_NO_DEVICE;
    if (std::strlen(device) >= kDeviceNameSize) return TAVRIN_SERIAL_BAD_NAME;
    const bool valid = s.baud >= backend.min_baud && s.baud <= backend.max_baud && s.parity >= 0 &&
                       s.parity <= 2 && s.data_bits >= 5 && s.data_bits <= 8 &&
                       (s.stop_bits == 1 || s.stop_bits == 2);
    return valid ? 0 : TAVRIN_SERIAL_SETTINGS;
}

void close_record(int port, Port& p) {
    if (p.backend != nullptr) p.backend->close(port);
    p.backend = nullptr;
    p.opened[0] = '\0';
    p.head = p.tail = 0;
}

// Brings more bytes into the input buffer; the buffer must be empty.
int fill(int port, Port& p, Deadline deadline) {
    p.head = p.tail = 0;
    std::size_t received = 0;
    const int rc = p.backend->read(port, p.input.data(), p.input.size(), deadline, &received);
    if (rc != 0) return rc;
    if (received == 0) return TAVRIN_SERIAL_TIMEOUT;
    p.tail = received;
    trace(port, Direction::kIn, p.input.data(), received);
    return 0;
}

void drop_input(int port, Port& p) {
    trace(port, Direction::kDiscard, p.input.data() + p.head, p.tail - p.head);
    p.head = p.tail = 0;
}

enum class FromEnvironment { kUnset, kKept, kTooLong };

// TAVRIN_COM<port> into out when it is set, not empty and fits. On Windows from the process's
// environment block: the C runtime's copy misses what a host sets with SetEnvironmentVariable
// (or Python's os.environ) once the runtime has started, and that is how a Windows host names
// a port's device.
FromEnvironment device_from_environment(int port, char* out, std::size_t size) {
    char variable[16];
    std::snprintf(variable, sizeof variable, "TAVRIN_COM%d", port);
#ifdef _WIN32
    const DWORD length = GetEnvironmentVariableA(variable, out, static_cast<DWORD>(size));
    if (length == 0) return FromEnvironment::kUnset;
    return length < size ? FromEnvironment::kKept : FromEnvironment::kTooLong;
#else
    const char* value = std::getenv(variable);
    if (value == nullptr || value[0] == '\0') return FromEnvironment::kUnset;
    if (std::strlen(value) >= size) return FromEnvironment::kTooLong;
    std::snprintf(out, size, "%s", value);
    return FromEnvironment::kKept;
#endif
}

}  // namespace

std::int64_t monotonic_ns() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

Deadline started(Deadline deadline) {
    if (deadline.at_ns != kAtFirstWait) return deadline;
    return Deadline{monotonic_ns() + deadline.fresh_ns, deadline.fresh_ns};
}

std::int64_t remaining_ns(Deadline deadline) {
    if (deadline.at_ns == kAtFirstWait) return deadline.fresh_ns;
    const std::int64_t left = deadline.at_ns - monotonic_ns();
    return left > 0 ? left : 0;
}

const LineSettings& settings_in_force(int port) {
    return layer().ports[static_cast<std::size_t>(port)].settings;
}

const char* device_name(int port, int* code) {
    if (code != nullptr) *code = 0;
    if (!valid_port(port)) {
        if (code != nullptr) *code = TAVRIN_SERIAL_UNKNOWN_PORT;
        return nullptr;
    }
    Port& p = layer().ports[port];
    if (p.device[0] != '\0') return p.device.data();
    switch (device_from_environment(port, p.resolved.data(), p.resolved.size())) {
        case FromEnvironment::kKept:
            break;
        case FromEnvironment::kUnset:
            platform_default_device(port, p.resolved.data(), p.resolved.size());
            break;
        case FromEnvironment::kTooLong:
            // Refused as set_device refuses it; never the default device in its place.
            if (code != nullptr) *code = TAVRIN_SERIAL_BAD_NAME;
            return nullptr;
    }
    return p.resolved.data();
}

int open_config(int port, const char* device_name_arg, int baud, int parity, int data_bits,
                int stop_bits, int input_queue, int output_queue) {
    if (!valid_port(port)) return fail(TAVRIN_SERIAL_UNKNOWN_PORT);
    Port& p = layer().ports[port];
    int name_code = 0;
    const char* device = (device_name_arg != nullptr && device_name_arg[0] != '\0')
                             ? device_name_arg
                             : device_name(port, &name_code);
    if (device == nullptr) {
        close_record(port, p);
        return fail(name_code);
    }
    const Backend* backend = backend_for(device);
    if (backend == nullptr) return fail(TAVRIN_SERIAL_BAD_NAME);
    const LineSettings settings{baud, parity, data_bits, stop_bits, input_queue, output_queue};
    if (const int rc = check_open(device, settings, *backend)) {
        close_record(port, p);
        return fail(rc);
    }
    // A backend re-opens only the device it has open; under another name, or on another
    // transport, the port starts afresh.
    if (p.backend != backend || std::strcmp(p.opened.data(), device) != 0) close_record(port, p);
    if (const int rc = backend->open(port, device, settings, open_deadline_for(p))) {
        close_record(port, p);
        return fail(rc);
    }
    p.backend = backend;
    std::memcpy(p.opened.data(), device, std::strlen(device) + 1);
    p.settings = settings;
    p.head = p.tail = 0;
    return succeed();
}

int set_timeout(int port, double seconds) {
    Port* p = open_port(port);
    if (p == nullptr) return last_error();
    const std::int64_t ns = timeout_from_seconds(seconds);
    if (ns < 0) return fail(TAVRIN_SERIAL_SETTINGS);
    p->timeout_ns = ns;
    return succeed();
}

void preset_timeout(int port, double seconds) {
    const std::int64_t ns = timeout_from_seconds(seconds);
    if (valid_port(port) && ns >= 0) layer().ports[port].timeout_ns = ns;
}

std::int64_t timeout_ns(int port) {
    return valid_port(port) ? layer().ports[port].timeout_ns : 0;
}

int flush_input(int port) {
    Port* p = open_port(port);
    if (p == nullptr) return last_error();
    drop_input(port, *p);
    const int rc = p->backend->discard_input(port, deadline_at_first_wait(p->timeout_ns));
    return rc != 0 ? fail(rc) : succeed();
}

int write(int port, const char* data, int count) {
    Port* p = open_port(port);
    if (p == nullptr) return last_error();
    if (count < 0 || (count > 0 && data == nullptr)) return fail(TAVRIN_SERIAL_SETTINGS);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    const int rc = p->backend->write(port, bytes, static_cast<std::size_t>(count),
                                     deadline_at_first_wait(p->timeout_ns));
    if (rc != 0) return fail(rc);
    trace(port, Direction::kOut, bytes, static_cast<std::size_t>(count));
    succeed();
    return count;
}

int write_byte(int port, int byte) {
    const char c = static_cast<char>(byte & 0xFF);
    const int written = write(port, &c, 1);
    return written == 1 ? byte & 0xFF : written;
}

int read_byte(int port) {
    Port* p = open_port(port);
    if (p == nullptr) return last_error();
    if (p->head == p->tail) {
        const int rc = fill(port, *p, deadline_for(*p));
        if (rc != 0) return fail(rc);
    }
    succeed();
    return p->input[p->head++];
}

int read_term(int port, char* buffer, int max_count, int terminator) {
    Port* p = open_port(port);
    if (p == nullptr) return 0;
    if (max_count <= 0 || buffer == nullptr) {
        succeed();
        return 0;
    }
    // The time-out covers the whole read; the clock is read only when bytes must be waited for.
    Deadline deadline{0};
    bool started = false;
    const auto term = static_cast<std::uint8_t>(terminator & 0xFF);
    int stored = 0;
    while (stored < max_count) {
        if (p->head == p->tail) {
            if (!started) deadline = deadline_for(*p);
            started = true;
            const int rc = fill(port, *p, deadline);
            deadline.fresh_ns = -1;  // the first wait has taken its part of the time
            if (rc != 0) {
                fail(rc);
                return stored;
            }
        }
        const std::size_t available = p->tail - p->head;
        const std::size_t wanted = static_cast<std::size_t>(max_count - stored);
        const std::size_t span = available < wanted ? available : wanted;
        const std::uint8_t* from = p->input.data() + p->head;
        const void* hit = std::memchr(from, term, span);
        const std::size_t take =
            hit != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - from)
                           : span;
        std::memcpy(buffer + stored, from, take);
        stored += static_cast<int>(take);
        p->head += take;
        if (hit != nullptr) {
            ++p->head;  // the terminator is consumed, not stored
            break;
        }
    }
    succeed();
    return stored;
}

int close(int port) {
    // Closing a closed port is no new failure: the last error still says why it did not open.
    if (valid_port(port) && layer().ports[port].backend == nullptr) return TAVRIN_SERIAL_NOT_OPEN;
    Port* p = open_port(port);
    if (p == nullptr) return last_error();
    close_record(port, *p);
    return succeed();
}

int last_error() {
    return layer().last_error;
}

const char* last_detail() {
    return layer().detail.data();
}

void set_detail(const char* text) {
    Layer& l = layer();
    std::snprintf(l.detail.data(), l.detail.size(), "%s", text);
    l.detail_given = true;
}

void set_trace(TraceHook hook, void* context) {
    layer().trace = hook;
    layer().trace_context = context;
}

}  // namespace tavrin::serial

extern "C" TAVRIN_API int TAVRIN_CALL tavrin_serial_set_device(int port, const char* path) {
    using namespace tavrin::serial;
    if (!valid_port(port)) return TAVRIN_SERIAL_UNKNOWN_PORT;
    auto& device = layer().ports[port].device;
    if (path == nullptr || path[0] == '\0') {
        device[0] = '\0';
        return 0;
    }
    if (std::strlen(path) >= device.size()) return TAVRIN_SERIAL_BAD_NAME;
    std::snprintf(device.data(), device.size(), "%s", path);
    return 0;
}
