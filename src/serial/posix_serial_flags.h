// The call through which the posix backend reads and sets a port's serial flags (TIOCGSERIAL,
// TIOCSSERIAL: the low-latency request on open and its undoing on close). Tests replace it to
// see what is asked of a USB adapter, which a pseudo-terminal cannot show.
#pragma once

#include <linux/serial.h>

namespace tavrin::serial::posix {

using SerialFlagsCall = int (*)(int fd, unsigned long request, serial_struct* info);

// Replaces the call (nullptr: the kernel's ioctl again); returns the one it replaces.
SerialFlagsCall set_serial_flags_call(SerialFlagsCall call);

}  // namespace tavrin::serial::posix
