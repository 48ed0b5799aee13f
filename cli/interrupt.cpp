#include "interrupt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tavrin::tool {
namespace {

volatile sig_atomic_t g_interrupted = 0;
int g_pipe[2] = {-1, -1};  // the handler writes a byte: wakes a wait without a race

void on_signal(int /*signal*/) {
    const int saved = errno;
    g_interrupted = 1;
    const char byte = 1;
    if (g_pipe[1] >= 0) (void)!write(g_pipe[1], &byte, 1);
    errno = saved;
}

struct sigaction g_old_int {};
struct sigaction g_old_term {};

}  // namespace

InterruptWatch::InterruptWatch() {
    g_interrupted = 0;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // The first signal asks for a clean end; the default action takes the second one.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, &g_old_int);
    sigaction(SIGTERM, &action, &g_old_term);
}

InterruptWatch::~InterruptWatch() {
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    for (int& fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// Not static: the answer means something only while this watch has its handlers installed.
// NOLINTNEXTLINE(readability-convert-member-functions-to-static)
bool InterruptWatch::interrupted() const {
    return g_interrupted != 0;
}

bool InterruptWatch::wait_until(std::chrono::steady_clock::time_point until) const {
    using namespace std::chrono;
    while (!interrupted()) {
        const auto left = duration_cast<milliseconds>(until - steady_clock::now());
        if (left.count() <= 0) return false;
        constexpr long long kLongestWaitMs = 60'000;
        pollfd fd{g_pipe[0], POLLIN, 0};
        // A rounded-down wait ends a little early; the loop then waits the rest.
        (void)poll(&fd, g_pipe[0] >= 0 ? 1 : 0,
                   static_cast<int>(std::min<long long>(left.count(), kLongestWaitMs)) + 1);
    }
    return true;
}

}  // namespace tavrin::tool
