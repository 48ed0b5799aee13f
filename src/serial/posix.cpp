// The serial backend for Linux terminals: raw 8N1 lines without flow control, exclusive access,
// waits through ppoll() on the layer's monotonic deadlines.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "serial/backend.h"
#include "serial/posix_serial_flags.h"
#include "serial/serial.h"
#include "tavrin.h"

namespace tavrin::serial {
namespace posix {

// In posix_termios2.cpp: sets a rate that has no B-constant; 0 or the errno of the refusal.
int set_free_rate(int fd, int baud);

namespace {

int kernel_serial_ioctl(int fd, unsigned long request, serial_struct* info) {
    return ::ioctl(fd, request, info);
}

SerialFlagsCall& serial_flags_call() {
    static SerialFlagsCall call = kernel_serial_ioctl;
    return call;
}

// What this backend holds of a port beyond the layer's record.
struct PortState {
    int fd = -1;
    bool low_latency_asked = false;  // the open turned ASYNC_LOW_LATENCY on; close turns it off
};

std::array<PortState, kLastPort + 1>& states() {
    static std::array<PortState, kLastPort + 1> instance;  // index 0 unused
    return instance;
}

PortState& state(int port) {
    return states()[static_cast<std::size_t>(port)];
}

bool valid(int port) {
    return port >= kFirstPort && port <= kLastPort;
}

// What an errno of open() or of the first calls on a fresh descriptor means for the caller.
constexpr int open_code(int error) {
    switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
        case ENOTDIR:
        case ELOOP:
            return TAVRIN_SERIAL_NO_DEVICE;
        case EACCES:
        case EPERM:
        case EROFS:
            return TAVRIN_SERIAL_PERMISSION;
        case EBUSY:
        case EWOULDBLOCK:
        case ETXTBSY:
            return TAVRIN_SERIAL_BUSY;
        case ENOTTY:
        case EISDIR:
            return TAVRIN_SERIAL_NOT_A_TTY;
        case ENAMETOOLONG:
            return TAVRIN_SERIAL_BAD_NAME;
        default:
            return TAVRIN_SERIAL_IO;
    }
}

// What an errno of a refused setting means: the port is there but will not take it.
constexpr int settings_code(int error) {
    switch (error) {
        case EIO:
        case ENODEV:
        case ENXIO:
            return TAVRIN_SERIAL_IO;
        case ENOTTY:
            return TAVRIN_SERIAL_NOT_A_TTY;
        default:
            return TAVRIN_SERIAL_SETTINGS;
    }
}

struct StandardRate {
    int baud;
    speed_t code;
};

constexpr std::array<StandardRate, 19> kStandardRates{{
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
}};

// The B-constant of a standard rate, or B0 when the rate has none.
constexpr speed_t standard_speed(int baud) {
    for (const StandardRate& rate : kStandardRates) {
        if (rate.baud == baud) return rate.code;
    }
    return B0;
}

constexpr tcflag_t kSizeFlags[] = {CS5, CS6, CS7, CS8};

// Raw bytes in both directions: no line editing, echo, signals, translations or flow control;
// reads never block in the kernel (the waiting is done by ppoll).
void make_raw(termios& t, const LineSettings& s) {
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                        IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= kSizeFlags[s.data_bits - 5] | CLOCAL | CREAD;
    if (s.parity != 0) {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
    }
    if (s.parity == 1) t.c_cflag |= PARODD;
    if (s.stop_bits == 2) t.c_cflag |= CSTOPB;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

// tcsetattr() succeeds when any part of a change took; compare what matters.
bool kept(const termios& want, const termios& got, speed_t speed) {
    constexpr tcflag_t kCflags = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    constexpr tcflag_t kIflags = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP;
    constexpr tcflag_t kLflags = ICANON | ECHO | ISIG | IEXTEN;
    if ((want.c_cflag & kCflags) != (got.c_cflag & kCflags)) return false;
    if ((want.c_iflag & kIflags) != (got.c_iflag & kIflags)) return false;
    if ((want.c_lflag & kLflags) != (got.c_lflag & kLflags)) return false;
    if ((got.c_oflag & OPOST) != 0) return false;
    return speed == B0 || cfgetospeed(&got) == speed;
}

int configure(int fd, const LineSettings& s) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return settings_code(errno);
    make_raw(t, s);
    const speed_t speed = standard_speed(s.baud);
    // A free rate is set through termios2 below; until then the line runs at a standard one.
    if (cfsetspeed(&t, speed != B0 ? speed : B9600) != 0) return TAVRIN_SERIAL_SETTINGS;
    if (tcsetattr(fd, TCSANOW, &t) != 0) return settings_code(errno);
    termios back{};
    if (tcgetattr(fd, &back) != 0) return settings_code(errno);
    if (!kept(t, back, speed)) return TAVRIN_SERIAL_SETTINGS;
    if (speed == B0) {
        const int error = set_free_rate(fd, s.baud);
        if (error != 0) return settings_code(error);
    }
    return 0;
}

// USB adapters otherwise hold received bytes back for their latency timer (often 16 ms, longer
// than a whole reply at 9600 baud). Terminals without the call (ptys) refuse it; that is fine.
// True when the flag was off and has been turned on, so that close turns it off again.
bool ask_low_latency(int fd) {
    serial_struct info{};
    if (serial_flags_call()(fd, TIOCGSERIAL, &info) != 0) return false;
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) return false;
    info.flags |= ASYNC_LOW_LATENCY;
    return serial_flags_call()(fd, TIOCSSERIAL, &info) == 0;
}

// Leaves the port as the open found it; the other flags stay as they are now.
void restore_latency(int fd) {
    serial_struct info{};
    if (serial_flags_call()(fd, TIOCGSERIAL, &info) != 0) return;
    if ((info.flags & ASYNC_LOW_LATENCY) == 0) return;
    info.flags = static_cast<int>(static_cast<unsigned>(info.flags) & ~ASYNC_LOW_LATENCY);
    (void)serial_flags_call()(fd, TIOCSSERIAL, &info);
}

// A terminal opened for this process alone: flock() keeps out other programs that lock (also
// root's), TIOCEXCL keeps out every later open() of the terminal by a non-root program.
int open_exclusive(const char* device, int* fd_out) {
    const int fd = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return open_code(errno);
    int code = 0;
    termios probe{};
    if (tcgetattr(fd, &probe) != 0) {
        code = errno == EINVAL ? TAVRIN_SERIAL_NOT_A_TTY : open_code(errno);
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ioctl(fd, TIOCEXCL) != 0) {
        code = open_code(errno);
    }
    if (code != 0) {
        ::close(fd);
        return code;
    }
    *fd_out = fd;
    return 0;
}

void close_port(int port) {
    if (!valid(port)) return;
    PortState& st = state(port);
    if (st.fd < 0) return;
    if (st.low_latency_asked) restore_latency(st.fd);
    st.low_latency_asked = false;
    // Exclusive mode belongs to the terminal, not to the descriptor, and outlives this close
    // while another end (a pty's master) holds the terminal.
    (void)ioctl(st.fd, TIOCNXCL);
    ::close(st.fd);
    st.fd = -1;
}

// True when the port's descriptor (opened from this path) still reaches the device that the path
// names now. A pulled USB adapter comes back under the same name, and a pty's number is handed
// out again once its master has closed: the old descriptor is hung up then, and only a fresh
// open reaches the line.
bool still_open_on(const PortState& st, const char* device) {
    if (st.fd < 0) return false;
    pollfd p{st.fd, 0, 0};
    if (::poll(&p, 1, 0) != 0) return false;  // hang-up or error
    struct stat open_one {};
    struct stat named_one {};
    if (fstat(st.fd, &open_one) != 0 || stat(device, &named_one) != 0) return false;
    return open_one.st_rdev == named_one.st_rdev;
}

int open_port(int port, const char* device, const LineSettings& settings, Deadline /*deadline*/) {
    if (!valid(port)) return TAVRIN_SERIAL_UNKNOWN_PORT;
    PortState& st = state(port);
    if (still_open_on(st, device)) {
        return configure(st.fd, settings);  // already open: new settings on the same descriptor
    }
    close_port(port);  // its device has gone
    int fd = -1;
    if (const int code = open_exclusive(device, &fd); code != 0) return code;
    if (const int code = configure(fd, settings); code != 0) {
        (void)ioctl(fd, TIOCNXCL);
        ::close(fd);
        return code;
    }
    st.low_latency_asked = ask_low_latency(fd);
    (void)tcflush(fd, TCIOFLUSH);
    st.fd = fd;
    return 0;
}

int descriptor(int port) {
    return valid(port) ? state(port).fd : -1;
}

timespec to_timespec(std::int64_t ns) {
    if (ns < 1'000'000'000) return timespec{0, static_cast<long>(ns)};  // every slice: no division
    return timespec{static_cast<std::time_t>(ns / 1'000'000'000),
                    static_cast<long>(ns % 1'000'000'000)};
}

// Waits for events on fd until the deadline. Returns 0 when one of them is ready, TIMEOUT when
// the deadline passed, IO when the other side hung up or the descriptor failed. Reads the clock
// once per wait at most: once for a deadline that starts here, not at all for a fresh deadline's
// first wait (which uses its whole time), and not after a wait that ran until the deadline (ppoll
// never ends early).
int wait_for(int fd, short events, Deadline& deadline) {
    // The kernel lets a poll wake up late by about a thousandth of its time-out; waiting in
    // slices keeps a long time-out as exact as a short one.
    constexpr std::int64_t kSliceNs = 50'000'000;
    deadline = started(deadline);
    for (;;) {
        pollfd p{fd, events, 0};
        const std::int64_t left =
            deadline.fresh_ns >= 0 ? deadline.fresh_ns : remaining_ns(deadline);
        deadline.fresh_ns = -1;
        const bool to_the_end = left <= kSliceNs;
        const timespec wait = to_timespec(to_the_end ? left : kSliceNs);
        const int n = ::ppoll(&p, 1, &wait, nullptr);
        if (n < 0) {
            if (errno == EINTR) continue;  // again, with what is left of the time
            return TAVRIN_SERIAL_IO;
        }
        if (n == 0) {
            if (to_the_end) return TAVRIN_SERIAL_TIMEOUT;
            continue;
        }
        if ((p.revents & events) != 0) return 0;  // bytes that arrived before a hang-up count
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return TAVRIN_SERIAL_IO;
    }
}

int discard_input(int port, Deadline /*deadline*/) {
    const int fd = descriptor(port);
    if (fd < 0) return TAVRIN_SERIAL_NOT_OPEN;
    return tcflush(fd, TCIFLUSH) == 0 ? 0 : TAVRIN_SERIAL_IO;
}

int write_port(int port, const std::uint8_t* data, std::size_t count, Deadline deadline) {
    const int fd = descriptor(port);
    if (fd < 0) return TAVRIN_SERIAL_NOT_OPEN;
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(fd, data + done, count - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return TAVRIN_SERIAL_IO;
        if (const int code = wait_for(fd, POLLOUT, deadline); code != 0) return code;
    }
    return 0;
}

int read_port(int port, std::uint8_t* buffer, std::size_t capacity, Deadline deadline,
              std::size_t* received) {
    *received = 0;
    const int fd = descriptor(port);
    if (fd < 0) return TAVRIN_SERIAL_NOT_OPEN;
    if (capacity == 0) return 0;
    for (;;) {
        if (const int code = wait_for(fd, POLLIN, deadline); code != 0) return code;
        const ssize_t n = ::read(fd, buffer, capacity);
        if (n > 0) {
            *received = static_cast<std::size_t>(n);
            return 0;
        }
        if (n == 0) return TAVRIN_SERIAL_IO;  // end of file: the other side is gone
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
            if (remaining_ns(deadline) == 0) return TAVRIN_SERIAL_TIMEOUT;
            continue;
        }
        return TAVRIN_SERIAL_IO;
    }
}

constexpr Backend kPosix{.name = "posix",
                         .open = open_port,
                         .close = close_port,
                         .discard_input = discard_input,
                         .write = write_port,
                         .read = read_port};

}  // namespace

SerialFlagsCall set_serial_flags_call(SerialFlagsCall call) {
    const SerialFlagsCall old = serial_flags_call();
    serial_flags_call() = call != nullptr ? call : kernel_serial_ioctl;
    return old;
}

}  // namespace posix

const Backend& platform_backend() {
    return posix::kPosix;
}

void platform_default_device(int port, char* out, std::size_t size) {
    std::snprintf(out, size, "/dev/ttyS%d", port - 1);
}

}  // namespace tavrin::serial
