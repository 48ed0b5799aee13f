// The rate a terminal is set to, read through termios2, which also holds rates that have no
// B-constant. Apart from the other tests because the kernel's termios2 header clashes with
// <termios.h>.
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tavrin::test {

// The output rate of the terminal behind fd, or 0 when it cannot be read.
unsigned terminal_rate(int fd) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return 0;
    return t.c_ospeed;
}

}  // namespace tavrin::test
