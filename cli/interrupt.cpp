/*
 * Keeps the first signal in process-wide variables that the handler writes and InterruptWatch
 * reads. The first signal records its time and number, prints the notice and puts a byte in a pipe
 * that wakes wait_until; a second one writes the quit texts and leaves the process. Because the
 * state is shared, one watch may exist at a time. The handler reads the strings, so they are
 * changed before it is installed or while its signals are blocked.
 */
#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tavrin::tool {
namespace {

constexpr std::array kWatched{SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_signal = 0;
timespec g_when{};
int g_pipe[2] = {-1, -1};  // the handler writes a byte: wakes a wait without a race
// What the handler writes; set before the handlers are installed or while they are blocked.
std::string g_notice;
std::string g_quit_mark;
std::string g_quit_notice = "tavrin: quit at once: the meter was not stopped\n";
volatile sig_atomic_t g_log_fd = -1;

// Uses write alone, which a signal handler may call. A short write goes on with the rest; an error
// ends it, as the handler has nowhere to report one.
void write_all(int fd, const char* text, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, text, size);
        if (n <= 0) return;
        text += n;
        size -= static_cast<std::size_t>(n);
    }
}

void on_signal(int signal) {
    // The handler can run between a failed call and the look at its errno, so it must leave errno
    // as it was.
    const int saved = errno;
    if (g_signal != 0) {
        if (g_log_fd >= 0) write_all(g_log_fd, g_quit_mark.data(), g_quit_mark.size());
        write_all(STDERR_FILENO, g_quit_notice.data(), g_quit_notice.size());
        // _exit runs no destructors and flushes no stdio buffers, which would not be allowed in a
        // handler. The status follows the shell's custom: SIGINT, number 2, gives 130.
        _exit(128 + signal);
    }
    // The time is taken before g_signal is set, so whoever sees a signal also finds its time.
    clock_gettime(CLOCK_REALTIME, &g_when);
    g_signal = signal;
    write_all(STDERR_FILENO, g_notice.data(), g_notice.size());
    const char byte = 1;
    if (g_pipe[1] >= 0) (void)!write(g_pipe[1], &byte, 1);
    errno = saved;
}

std::array<struct sigaction, kWatched.size()> g_old{};
struct sigaction g_old_pipe {};

// The handlers touch the strings: they are changed only while no handler can run.
class Blocked {
  public:
    Blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (const int s : kWatched)
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    // Puts back the mask found before, not an empty one; a signal that came meanwhile is delivered
    // now.
    ~Blocked() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

  private:
    sigset_t old_{};
};

}  // namespace

InterruptWatch::InterruptWatch(std::string notice) {
    g_signal = 0;
    g_notice = std::move(notice);
    // Without a pipe the watch still works: wait_until then polls no descriptor and relies on the
    // signal to break the sleep.
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // The watched signals are held back while the handler runs, so a SIGTERM during SIGINT's
    // handler comes after it and counts as the second signal.
    for (const int s : kWatched)
        sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < kWatched.size(); ++i)
        sigaction(kWatched[i], &action, &g_old[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &g_old_pipe);
}

InterruptWatch::~InterruptWatch() {
    // The old handlers return before the pipe closes; otherwise a late signal could write to a
    // closed or reused descriptor.
    for (std::size_t i = 0; i < kWatched.size(); ++i)
        sigaction(kWatched[i], &g_old[i], nullptr);
    sigaction(SIGPIPE, &g_old_pipe, nullptr);
    for (int& fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    g_log_fd = -1;
}

// Not static: the answers mean something only while this watch has its handlers installed.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
bool InterruptWatch::interrupted() const {
    return g_signal != 0;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
int InterruptWatch::signal_number() const {
    return g_signal;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
std::chrono::system_clock::time_point InterruptWatch::when() const {
    using namespace std::chrono;
    return system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(g_when.tv_sec) + nanoseconds(g_when.tv_nsec)));
}

// The byte in the pipe is not read, so a signal that comes between the check and poll still ends
// the poll at once.
bool InterruptWatch::wait_until(std::chrono::steady_clock::time_point until) const {
    using namespace std::chrono;
    while (!interrupted()) {
        const auto left = duration_cast<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) return false;
        // Keeps the wait within poll's int; the loop takes up the rest. A wait of 90 s is one poll
        // of up to 60001 ms and another for what is left.
        constexpr long long kLongestWaitMs = 60'000;
        pollfd fd{g_pipe[0], POLLIN, 0};
        // A rounded-down wait ends a little early; the loop then waits the rest.
        (void)poll(&fd, g_pipe[0] >= 0 ? 1 : 0,
                   static_cast<int>(std::min<long long>(left.count(), kLongestWaitMs)) + 1);
    }
    return true;
}

// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
void InterruptWatch::mark_on_quit(int fd, std::string line, std::string notice) {
    const Blocked blocked;
    g_quit_mark = std::move(line);
    g_quit_notice = std::move(notice);
    g_log_fd = fd;
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGPIPE:
            return "SIGPIPE";
        default:
            return "signal " + std::to_string(signal);
    }
}

}  // namespace tavrin::tool
