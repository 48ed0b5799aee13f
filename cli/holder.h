// Which other process holds a device open: what the tool names when a port is busy.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

namespace tavrin::tool {

struct Holder {
    pid_t pid = 0;
    std::string name;  // the command name from /proc/<pid>/comm
};

// Looks through /proc/*/fd for a descriptor of another process on the same device (compared by
// device number, so links such as /dev/serial/by-id names match too). Processes of other users
// are invisible without root's rights.
std::optional<Holder> find_holder(const std::string& device);

}  // namespace tavrin::tool
