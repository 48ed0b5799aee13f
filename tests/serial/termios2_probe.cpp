// Reads a terminal's free rate through termios2, which <termios.h> cannot show; apart from the
// tests because the two headers cannot meet in one file.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tavrin::serial::testing {

bool free_rate(int fd, unsigned* rate) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0 || (t.c_cflag & CBAUD) != BOTHER) return false;
    *rate = t.c_ospeed;
    return true;
}

}  // namespace tavrin::serial::testing
