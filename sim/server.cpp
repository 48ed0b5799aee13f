// Serves a line of simulated meters over a pty or a given fd, in a background thread, with
// pacing at a baud rate in both directions.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "tavrin_sim.h"

namespace tavrin::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::array<std::string_view, 32> kControlNames{
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL", "BS",  "HT",  "LF",
    "VT",  "FF",  "CR",  "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A byte of the line, due at the moment it has fully crossed the wire.
struct Timed {
    int byte;  // -1: no byte, only the hang-up mark
    Clock::time_point due;
    bool hangup = false;
};

}  // namespace

std::string describe_bytes(std::string_view direction, std::string_view bytes) {
    std::string out(direction);
    std::array<char, 16> buf{};
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        std::snprintf(buf.data(), buf.size(), " %02X", c);
        out += buf.data();
        if (c < kControlNames.size()) {
            out += ' ';
            out += kControlNames[c];
        } else if (c >= 0x20 && c < 0x7F) {
            out += " '";
            out += static_cast<char>(c);
            out += '\'';
        }
    }
    return out;
}

struct Server::Impl {
    Options opts;
    bool serve_given_fd = false;
    mutable std::mutex mu;
    Line line;
    Stats counted;
    FaultCounts faults_base{};
    std::function<void(std::string_view)> log;
    std::string path;
    int fd = -1;
    int keep_slave = -1;  // held open so the master sees no hang-up while no client has the pty
    int wake_r = -1;
    int wake_w = -1;
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<int> baud{0};
    bool stop_flag = false;
    bool hangup_armed = false;
    // The adapter's hold (Options::latency): when the held bytes go out, and how many are held.
    Clock::time_point hold_until{};
    std::size_t held = 0;
    Clock::time_point t0 = Clock::now();

    explicit Impl(const Options& o) : opts(o), line(o), baud(o.baud) {}

    Clock::duration byte_time() const {
        const int b = baud;
        if (b <= 0) return Clock::duration::zero();
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(10'000'000'000LL / b));
    }

    void emit(std::string_view direction, std::string_view bytes) const {
        if (!log && !opts.verbose) return;
        std::array<char, 32> stamp{};
        std::snprintf(stamp.data(), stamp.size(), "%10.3f ms ",
                      std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const std::string line_text = stamp.data() + describe_bytes(direction, bytes);
        if (log) {
            log(line_text);
        } else {
            std::fprintf(stderr, "%s\n", line_text.c_str());
        }
    }

    void open_pty();
    void make_link() const;
    void remove_link() const;
    void serve();
    void schedule(Meter::Reply r, Clock::time_point at, std::deque<Timed>& out,
                  Clock::time_point& out_free);
    void hold(std::deque<Timed>& out, std::size_t first);
    bool write_due(std::deque<Timed>& out, Clock::time_point now);
    bool read_input(std::deque<Timed>& in, Clock::time_point& in_free);
    void finish();
    void join();
};

void Server::Impl::open_pty() {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) fail("posix_openpt");
    std::array<char, 128> name{};
    if (grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name.data(), name.size()) != 0) {
        const int e = errno;
        ::close(master);
        errno = e;
        fail("grantpt/unlockpt/ptsname");
    }
    const int slave = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (slave < 0) {
        const int e = errno;
        ::close(master);
        errno = e;
        fail("open pty slave");
    }
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        (void)tcsetattr(slave, TCSANOW, &tio);
    }
    (void)fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fd = master;
    keep_slave = slave;
    path = name.data();
}

void Server::Impl::make_link() const {
    if (opts.link.empty()) return;
    struct stat st {};
    if (lstat(opts.link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            errno = EEXIST;
            fail("--link: a file that is not a symlink is in the way");
        }
        ::unlink(opts.link.c_str());
    }
    if (symlink(path.c_str(), opts.link.c_str()) != 0) fail("symlink");
}

void Server::Impl::remove_link() const {
    if (opts.link.empty() || path.empty()) return;
    std::array<char, 256> target{};
    const ssize_t n = readlink(opts.link.c_str(), target.data(), target.size() - 1);
    if (n > 0 && path == std::string_view(target.data(), static_cast<std::size_t>(n))) {
        ::unlink(opts.link.c_str());
    }
}

void Server::Impl::schedule(Meter::Reply r, Clock::time_point at, std::deque<Timed>& out,
                            Clock::time_point& out_free) {
    if (hangup_armed && r.bytes.size() > 1 && static_cast<std::uint8_t>(r.bytes[0]) == kStx) {
        hangup_armed = false;
        r.bytes.resize(r.bytes.size() / 2);
        r.hangup = true;
    }
    const Clock::duration bt = byte_time();
    Clock::time_point t = std::max(at + r.delay, out_free);
    const std::size_t first = out.size();
    for (char c : r.bytes) {
        t += bt;
        out.push_back({static_cast<std::uint8_t>(c), t});
    }
    out_free = t;
    hold(out, first);
    if (r.hangup) out.push_back({-1, out.empty() ? t : std::max(t, out.back().due), true});
}

// The adapter's latency timer over the bytes from out[first] on: the first byte that finds the
// hold empty starts the timer; every byte held goes out when it expires, or with the 62nd held
// byte, whichever comes first (a full USB packet is sent at once).
void Server::Impl::hold(std::deque<Timed>& out, std::size_t first) {
    constexpr std::size_t kPacketBytes = 62;
    const auto latency = std::chrono::duration_cast<Clock::duration>(opts.latency);
    if (latency <= Clock::duration::zero()) return;
    for (std::size_t i = first; i < out.size(); ++i) {
        const Clock::time_point on_wire = out[i].due;
        if (held == 0 || on_wire > hold_until) {
            held = 0;
            hold_until = on_wire + latency;
        }
        ++held;
        out[i].due = hold_until;
        if (held == kPacketBytes) {
            // The held bytes still queued carry the timer's time; those written already are gone.
            const Clock::time_point timer = hold_until;
            for (std::size_t j = i + 1; j-- > 0 && out[j].due == timer;)
                out[j].due = on_wire;
            held = 0;
        }
    }
}

// Writes every byte that is due; false when the line is to close (hang-up).
bool Server::Impl::write_due(std::deque<Timed>& out, Clock::time_point now) {
    std::string chunk;
    bool hangup = false;
    while (!out.empty() && out.front().due <= now) {
        const Timed t = out.front();
        out.pop_front();
        if (t.byte >= 0) chunk.push_back(static_cast<char>(t.byte));
        if (t.hangup) {
            hangup = true;
            break;
        }
    }
    // Counted before the write: the host may read the bytes (and ask for the statistics)
    // before write() has even returned.
    if (!chunk.empty()) {
        std::lock_guard lock(mu);
        counted.bytes_sent += chunk.size();
    }
    std::size_t done = 0;
    int stalls = 0;
    while (done < chunk.size()) {
        const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && ++stalls < 100) {
            pollfd p{fd, POLLOUT, 0};
            (void)::poll(&p, 1, 1);
            continue;
        }
        break;  // nobody reads the line: the rest is lost, as on a wire
    }
    if (done < chunk.size()) {
        std::lock_guard lock(mu);
        counted.bytes_sent -= chunk.size() - done;
    }
    if (done > 0) emit("meter <", chunk.substr(0, done));
    if (!hangup) return true;
    // Closing the master discards what the slave has not read yet; let the host take the part
    // of the block that went out first, as a host would before its adapter is pulled.
    // The bytes reach the slave's queue a little after the write, so wait to see them there
    // and then gone (or half a second at most).
    bool seen = false;
    for (int i = 0; i < 500 && keep_slave >= 0; ++i) {
        int queued = 0;
        if (ioctl(keep_slave, TIOCINQ, &queued) != 0) break;
        if (queued > 0) seen = true;
        if (seen && queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    emit("meter", "hangs up");
    return false;
}

// Reads what the host sent; each byte is due once it has crossed the wire. False at the end
// of the line (the peer closed a socket, or the pty went away).
bool Server::Impl::read_input(std::deque<Timed>& in, Clock::time_point& in_free) {
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    const Clock::time_point now = Clock::now();
    const Clock::duration bt = byte_time();
    for (ssize_t i = 0; i < n; ++i) {
        in_free = std::max(now, in_free) + bt;
        in.push_back({static_cast<std::uint8_t>(buf[static_cast<std::size_t>(i)]), in_free});
    }
    {
        std::lock_guard lock(mu);
        counted.bytes_received += static_cast<std::uint64_t>(n);
    }
    emit("host  >", std::string_view(buf.data(), static_cast<std::size_t>(n)));
    return true;
}

void Server::Impl::serve() {
    (void)prctl(PR_SET_TIMERSLACK, 1UL);  // pacing wants wake-ups to the microsecond
    std::deque<Timed> in;
    std::deque<Timed> out;
    Clock::time_point in_free{};
    Clock::time_point out_free{};
    for (;;) {
        Clock::time_point now = Clock::now();
        while (!in.empty() && in.front().due <= now) {
            const Timed t = in.front();
            in.pop_front();
            std::vector<Meter::Reply> replies;
            {
                std::lock_guard lock(mu);
                line.set_time(std::chrono::duration<double>(t.due - t0).count());
                replies = line.feed(static_cast<std::uint8_t>(t.byte));
                for (Meter::Reply& r : replies)
                    schedule(std::move(r), t.due, out, out_free);
            }
        }
        if (!write_due(out, now)) break;

        int timeout_ms = -1;
        timespec ts{};
        Clock::time_point next = Clock::time_point::max();
        if (!in.empty()) next = in.front().due;
        if (!out.empty()) next = std::min(next, out.front().due);
        if (next != Clock::time_point::max()) {
            const auto wait = std::max(next - Clock::now(), Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout_ms = 0;
        }
        std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {wake_r, POLLIN, 0}}};
        const int rc = ::ppoll(fds.data(), fds.size(), timeout_ms < 0 ? nullptr : &ts, nullptr);
        if (rc < 0 && errno != EINTR) break;
        if (fds[1].revents != 0) {
            std::array<char, 64> drain{};
            while (::read(wake_r, drain.data(), drain.size()) > 0) {
            }
            std::lock_guard lock(mu);
            if (stop_flag) break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !read_input(in, in_free)) {
            break;
        }
    }
    finish();
}

// Closes the line: the device vanishes for whoever has it open.
void Server::Impl::finish() {
    std::lock_guard lock(mu);
    close_fd(fd);
    close_fd(keep_slave);
    remove_link();
    running = false;
}

void Server::Impl::join() {
    if (thread.joinable()) {
        if (wake_w >= 0) {
            {
                std::lock_guard lock(mu);
                stop_flag = true;
            }
            (void)!::write(wake_w, "x", 1);
        }
        thread.join();
    }
    close_fd(wake_r);
    close_fd(wake_w);
    stop_flag = false;
}

Server::Server(const Options& opts) : impl_(std::make_unique<Impl>(opts)) {}

Server::Server(const Options& opts, int fd) : impl_(std::make_unique<Impl>(opts)) {
    impl_->serve_given_fd = true;
    impl_->fd = fd;
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

Server::~Server() {
    stop();
    close_fd(impl_->fd);
}

void Server::start() {
    Impl& s = *impl_;
    s.join();
    if (s.serve_given_fd) {
        if (s.fd < 0) {
            errno = EBADF;
            fail("Server::start: the given fd is closed");
        }
    } else {
        s.open_pty();
        try {
            s.make_link();
        } catch (...) {
            close_fd(s.fd);
            close_fd(s.keep_slave);
            throw;
        }
    }
    std::array<int, 2> p{};
    if (pipe2(p.data(), O_CLOEXEC | O_NONBLOCK) != 0) fail("pipe2");
    s.wake_r = p[0];
    s.wake_w = p[1];
    s.running = true;
    s.thread = std::thread([&s] { s.serve(); });
}

void Server::stop() {
    impl_->join();
}

bool Server::running() const {
    return impl_->running;
}

std::string Server::path() const {
    std::lock_guard lock(impl_->mu);
    return impl_->serve_given_fd ? std::string() : impl_->path;
}

void Server::close_line() {
    impl_->join();
}

void Server::hangup_mid_answer() {
    std::lock_guard lock(impl_->mu);
    impl_->hangup_armed = true;
}

void Server::set_resistance(double ohms, std::size_t meter) {
    with_meter(meter, [ohms](Meter& m) { m.set_resistance(ohms); });
}

void Server::set_range(int range, std::size_t meter) {
    with_meter(meter, [range](Meter& m) { m.set_range(range); });
}

void Server::set_unit_mark(bool on, std::size_t meter) {
    with_meter(meter, [on](Meter& m) { m.set_unit_mark(on); });
}

void Server::set_block_check(bool on) {
    std::lock_guard lock(impl_->mu);
    impl_->opts.block_check = on;
    for (std::size_t i = 0; i < impl_->line.size(); ++i)
        impl_->line.meter(i).set_block_check(on);
}

void Server::set_faults(const Faults& faults) {
    std::lock_guard lock(impl_->mu);
    impl_->opts.faults = faults;
    for (std::size_t i = 0; i < impl_->line.size(); ++i)
        impl_->line.meter(i).set_faults(faults);
}

void Server::set_baud(int baud) {
    impl_->baud = baud;
}

void Server::with_meter(std::size_t i, const std::function<void(Meter&)>& fn) {
    std::lock_guard lock(impl_->mu);
    fn(impl_->line.meter(i));
}

Stats Server::stats() const {
    std::lock_guard lock(impl_->mu);
    Stats s = impl_->counted;
    if (const int baud = impl_->baud; baud > 0) {
        s.wire_seconds_received = 10.0 * static_cast<double>(s.bytes_received) / baud;
        s.wire_seconds_sent = 10.0 * static_cast<double>(s.bytes_sent) / baud;
    }
    const FaultCounts now = impl_->line.injected();
    for (std::size_t k = 0; k < kFaultKinds; ++k)
        s.faults[k] = now[k] - impl_->faults_base[k];
    return s;
}

void Server::reset_stats() {
    std::lock_guard lock(impl_->mu);
    impl_->counted = {};
    impl_->faults_base = impl_->line.injected();
}

void Server::set_log(std::function<void(std::string_view)> log) {
    std::lock_guard lock(impl_->mu);
    impl_->log = std::move(log);
}

}  // namespace tavrin::sim
