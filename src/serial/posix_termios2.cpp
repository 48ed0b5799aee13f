// Line rates without a B-constant go through Linux's termios2 with BOTHER. This file is apart
// from posix.cpp because <asm/termbits.h> and <termios.h> define the same names differently.
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace tavrin::serial::posix {
namespace {

// Real ports may round a free rate to what their clock divides into; a UART tolerates a few
// percent of mismatch, so the port keeps the rate when it reports one this close to it.
constexpr unsigned kTolerancePercent = 3;

bool close_enough(unsigned reported, unsigned wanted) {
    const unsigned diff = reported > wanted ? reported - wanted : wanted - reported;
    return diff * 100 <= wanted * kTolerancePercent;
}

}  // namespace

// Sets both directions of the open terminal to baud and reads the setting back. Returns 0, or
// the errno of the refusal (EINVAL when the port did not keep the rate).
int set_free_rate(int fd, int baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ospeed = static_cast<speed_t>(baud);
    t.c_ispeed = static_cast<speed_t>(baud);
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;

    struct termios2 back {};
    if (ioctl(fd, TCGETS2, &back) != 0) return errno;
    if ((back.c_cflag & CBAUD) != BOTHER) return EINVAL;
    if (!close_enough(back.c_ospeed, static_cast<unsigned>(baud))) return EINVAL;
    return 0;
}

}  // namespace tavrin::serial::posix
