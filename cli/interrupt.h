// Ctrl-C and SIGTERM end a measurement cleanly: the reading under way finishes, then ABORT and
// close. A second Ctrl-C ends the tool at once.
#pragma once

#include <chrono>

namespace tavrin::tool {

class InterruptWatch {
  public:
    InterruptWatch();
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    bool interrupted() const;
    // Waits until the time point or an interrupt; true when interrupted.
    bool wait_until(std::chrono::steady_clock::time_point until) const;
};

}  // namespace tavrin::tool
