// The Windows backend: COM ports through the Win32 communications functions, with synchronous
// handles whose COMMTIMEOUTS are set before each read and write from the caller's deadline.
#include <windows.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "serial/backend.h"
#include "serial/serial.h"
#include "tavrin.h"

namespace tavrin::serial {
namespace {

constexpr std::size_t kNameSize = 512;
// The largest ReadTotalTimeoutConstant we hand out; MAXDWORD itself has a special meaning.
constexpr std::int64_t kMaxWaitMs = 0x7FFFFFFF;
// The rates the Windows serial drivers take.
constexpr int kMinBaud = 50;
constexpr int kMaxBaud = 4000000;

// What this backend holds of a port beyond the layer's record.
struct WinPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    COMMTIMEOUTS timeouts{};  // the values last handed to SetCommTimeouts
    bool timeouts_known = false;
    bool gone = false;  // a transfer found the device vanished; only a new open helps
};

// Index 0 unused: port 0 names no port.
std::array<WinPort, kLastPort + 1>& ports() {
    static std::array<WinPort, kLastPort + 1> instance;
    return instance;
}

WinPort* port_at(int port) {
    if (port < kFirstPort || port > kLastPort) return nullptr;
    return &ports()[static_cast<std::size_t>(port)];
}

bool iequals_prefix(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        const char a = (*text >= 'a' && *text <= 'z') ? static_cast<char>(*text - 32) : *text;
        if (a != *prefix) return false;
    }
    return true;
}

// "COM12" only opens through the device namespace; a bare "COM<n>" gets the "\\.\" prefix.
bool needs_device_prefix(const char* name) {
    if (!iequals_prefix(name, "COM")) return false;
    const char* digits = name + 3;
    if (*digits == '\0') return false;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
    }
    return true;
}

int open_error_code(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_DEV_NOT_EXIST:
            return TAVRIN_SERIAL_NO_DEVICE;
        // A COM port opened by another program answers "access denied" to everyone else.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_BUSY:
            return TAVRIN_SERIAL_BUSY;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BAD_PATHNAME:
            return TAVRIN_SERIAL_BAD_NAME;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

// Errors of a read or write on an open port: the device is gone or broken.
int transfer_error_code(DWORD error) {
    switch (error) {
        case ERROR_INVALID_HANDLE:
            return TAVRIN_SERIAL_NOT_OPEN;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

// Raw binary line: no flow control of any kind, no character replacement, no abort on errors.
int apply_settings(HANDLE handle, const LineSettings& s) {
    if (s.input_queue > 0 && s.output_queue > 0) {
        // Only a request: drivers may keep their own sizes, and some refuse it without harm.
        SetupComm(handle, static_cast<DWORD>(s.input_queue), static_cast<DWORD>(s.output_queue));
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb)) return TAVRIN_SERIAL_NOT_A_TTY;
    static constexpr std::array<BYTE, 3> kParity{NOPARITY, ODDPARITY, EVENPARITY};
    dcb.BaudRate = static_cast<DWORD>(s.baud);
    dcb.ByteSize = static_cast<BYTE>(s.data_bits);
    dcb.Parity = kParity[static_cast<std::size_t>(s.parity)];
    dcb.StopBits = s.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != 0 ? TRUE : FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fAbortOnError = FALSE;
    if (!SetCommState(handle, &dcb)) return TAVRIN_SERIAL_SETTINGS;
    DWORD errors = 0;
    ClearCommError(handle, &errors, nullptr);
    return 0;
}

void close_port(int port) {
    WinPort* p = port_at(port);
    if (p == nullptr || p->handle == INVALID_HANDLE_VALUE) return;
    CloseHandle(p->handle);
    p->handle = INVALID_HANDLE_VALUE;
    p->timeouts_known = false;
    p->gone = false;
}

int open_handle(WinPort& p, const char* device) {
    std::array<char, kNameSize + 4> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s%s",
                                     needs_device_prefix(device) ? "\\\\.\\" : "", device);
    if (length < 0 || static_cast<std::size_t>(length) >= kNameSize) return TAVRIN_SERIAL_BAD_NAME;
    const HANDLE handle = CreateFileA(path.data(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return open_error_code(GetLastError());
    if (GetFileType(handle) != FILE_TYPE_CHAR) {
        CloseHandle(handle);
        return TAVRIN_SERIAL_NOT_A_TTY;
    }
    p.handle = handle;
    p.timeouts_known = false;
    p.gone = false;
    return 0;
}

// A pulled adapter leaves a handle that every communications call refuses; only a fresh open
// reaches the device when it comes back under the same name.
bool still_alive(HANDLE handle) {
    DWORD errors = 0;
    return ClearCommError(handle, &errors, nullptr) != 0;
}

int open_port(int port, const char* device, const LineSettings& settings, Deadline /*deadline*/) {
    WinPort* p = port_at(port);
    if (p == nullptr) return TAVRIN_SERIAL_UNKNOWN_PORT;
    // Re-opening keeps a live handle and only applies the new settings.
    if (p->handle != INVALID_HANDLE_VALUE && (p->gone || !still_alive(p->handle))) {
        close_port(port);
    }
    if (p->handle == INVALID_HANDLE_VALUE) {
        if (const int rc = open_handle(*p, device)) return rc;
    }
    const int rc = apply_settings(p->handle, settings);
    if (rc != 0) close_port(port);
    return rc;
}

DWORD milliseconds_left(Deadline deadline) {
    const std::int64_t ns = remaining_ns(deadline);
    const std::int64_t ms = (ns + 999'999) / 1'000'000;  // round up: never give up early
    return static_cast<DWORD>(ms < kMaxWaitMs ? ms : kMaxWaitMs);
}

bool set_timeouts(WinPort& p, const COMMTIMEOUTS& wanted) {
    if (p.timeouts_known && std::memcmp(&p.timeouts, &wanted, sizeof wanted) == 0) return true;
    COMMTIMEOUTS copy = wanted;
    if (!SetCommTimeouts(p.handle, &copy)) {
        p.timeouts_known = false;
        return false;
    }
    p.timeouts = wanted;
    p.timeouts_known = true;
    return true;
}

// A read returns at once with whatever is queued; with nothing queued it returns as soon as one
// byte arrives, or after wait_ms with nothing. A wait of 0 never blocks.
COMMTIMEOUTS read_timeouts(DWORD wait_ms) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = wait_ms > 0 ? MAXDWORD : 0;
    t.ReadTotalTimeoutConstant = wait_ms;
    return t;
}

// The write gives up after wait_ms; a constant of 0 would mean "no limit", so 1 ms is the least.
COMMTIMEOUTS write_timeouts(DWORD wait_ms) {
    COMMTIMEOUTS t = read_timeouts(0);
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = wait_ms > 0 ? wait_ms : 1;
    return t;
}

// After a transfer aborted by a line error or a purge: clear the error state so the next
// transfer can go on.
bool recoverable(HANDLE handle, DWORD error) {
    if (error != ERROR_OPERATION_ABORTED) return false;
    DWORD errors = 0;
    return ClearCommError(handle, &errors, nullptr) != 0;
}

// The open port whose device is still there, or nullptr with *code set.
WinPort* usable(int port, int* code) {
    WinPort* p = port_at(port);
    if (p == nullptr || p->handle == INVALID_HANDLE_VALUE) {
        *code = TAVRIN_SERIAL_NOT_OPEN;
        return nullptr;
    }
    if (p->gone) {
        *code = TAVRIN_SERIAL_IO;
        return nullptr;
    }
    return p;
}

// A transfer failed; when the device has vanished, later ones fail at once instead of waiting.
int failed(WinPort& p, DWORD error) {
    const int code = transfer_error_code(error);
    if (code == TAVRIN_SERIAL_IO) p.gone = true;
    return code;
}

int discard_input(int port, Deadline /*deadline*/) {
    int code = 0;
    WinPort* p = usable(port, &code);
    if (p == nullptr) return code;
    if (!PurgeComm(p->handle, PURGE_RXCLEAR | PURGE_RXABORT)) return failed(*p, GetLastError());
    return 0;
}

int write_port(int port, const std::uint8_t* data, std::size_t count, Deadline deadline) {
    deadline = started(deadline);
    int code = 0;
    WinPort* p = usable(port, &code);
    if (p == nullptr) return code;
    std::size_t done = 0;
    bool last_chance = false;
    while (done < count) {
        const DWORD wait = milliseconds_left(deadline);
        last_chance = wait == 0;
        if (!set_timeouts(*p, write_timeouts(wait))) return TAVRIN_SERIAL_SETTINGS;
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(count - done);
        if (!WriteFile(p->handle, data + done, chunk, &written, nullptr)) {
            const DWORD error = GetLastError();
            if (!recoverable(p->handle, error)) return failed(*p, error);
        }
        done += written;
        if (done < count && written == 0 && last_chance) return TAVRIN_SERIAL_TIMEOUT;
    }
    return 0;
}

// One ReadFile under the given time-outs; *got is what it stored.
int read_once(WinPort& p, std::uint8_t* buffer, DWORD count, DWORD wait_ms, DWORD* got) {
    *got = 0;
    if (!set_timeouts(p, read_timeouts(wait_ms))) return TAVRIN_SERIAL_SETTINGS;
    if (!ReadFile(p.handle, buffer, count, got, nullptr)) {
        const DWORD error = GetLastError();
        if (!recoverable(p.handle, error)) return failed(p, error);
    }
    return 0;
}

// Waits for one byte, then takes whatever else is queued without waiting. Asking for a single
// byte first keeps the wait short also where a driver (Wine's) ignores the rule that a read with
// these time-outs returns at the first byte, and waits for the full count instead.
int read_port(int port, std::uint8_t* buffer, std::size_t capacity, Deadline deadline,
              std::size_t* received) {
    *received = 0;
    int code = 0;
    WinPort* p = usable(port, &code);
    if (p == nullptr) return code;
    if (capacity == 0) return 0;
    DWORD got = 0;
    // Loops because a driver may end a wait early with nothing read; the deadline decides.
    for (;;) {
        const DWORD wait = milliseconds_left(deadline);
        if (const int rc = read_once(*p, buffer, 1, wait, &got)) return rc;
        if (got > 0) break;
        if (wait == 0) {
            // Some drivers (Wine's on a hung-up line) let a read on a vanished device time out.
            if (!still_alive(p->handle)) return failed(*p, GetLastError());
            return TAVRIN_SERIAL_TIMEOUT;
        }
    }
    // A failure here still hands over the byte already taken; the next read meets it again.
    DWORD more = 0;
    if (capacity > 1 &&
        read_once(*p, buffer + 1, static_cast<DWORD>(capacity - 1), 0, &more) != 0) {
        more = 0;
    }
    *received = static_cast<std::size_t>(got) + more;
    return 0;
}

constexpr Backend kWin32{.name = "win32",
                         .min_baud = kMinBaud,
                         .max_baud = kMaxBaud,
                         .open = open_port,
                         .close = close_port,
                         .discard_input = discard_input,
                         .write = write_port,
                         .read = read_port};

}  // namespace

const Backend& platform_backend() {
    return kWin32;
}

void platform_default_device(int port, char* out, std::size_t size) {
    std::snprintf(out, size, "\\\\.\\COM%d", port);
}

}  // namespace tavrin::serial
