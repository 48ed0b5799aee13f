// SIGINT, SIGTERM and SIGHUP end a measurement cleanly: a line on stderr at once, the exchange
// under way finishes, then ABORT and close. A second signal ends the tool at once. SIGPIPE is
// ignored: a closed output shows as EPIPE on the write, where the tool can still stop the meter.
#pragma once

#include <chrono>
#include <string>

namespace tavrin::tool {

class InterruptWatch {
  public:
    // notice: printed on stderr by the first signal ("stopping: ..."), line end included.
    explicit InterruptWatch(std::string notice);
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool interrupted() const;
    // The first signal that came (SIGINT, ...), 0 before one came.
    int signal_number() const;
    // When it came.
    std::chrono::system_clock::time_point when() const;
    // Waits until the time point or an interrupt; true when interrupted.
    bool wait_until(std::chrono::steady_clock::time_point until) const;
    // A second signal writes this line to fd (the log) before the tool quits; -1 for none. The
    // notice on stderr says what that quit leaves behind (by default that the meter was not
    // stopped).
    void mark_on_quit(int fd, std::string line,
                      std::string notice = "tavrin: quit at once: the meter was not stopped\n");
};

// "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE"; "signal N" for others.
std::string signal_name(int signal);

}  // namespace tavrin::tool
