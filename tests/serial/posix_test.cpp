// What only the posix backend does, with a pseudo-terminal as the line: the test holds the master
// side (the "meter") and names the slave as the port's device. Exclusive opens, the terminal's
// settings and rates, device names and files that are no line, a device pulled and plugged in
// again. What every backend does alike is in contract_test.cpp.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "far_end.h"
#include "gtest/gtest.h"
#include "serial/serial.h"
#include "tavrin.h"
#include "tavrin_serial.h"

namespace tavrin::serial::testing {
bool free_rate(int fd, unsigned* rate);  // termios2_probe.cpp
}

namespace {

namespace serial = tavrin::serial;
using tavrin::test::Clock;
using tavrin::test::seconds_since;

constexpr int kPort = 1;

// The descriptors of this process that are open on path.
std::vector<int> descriptors_of(const std::string& path) {
    std::vector<int> fds;
    for (int fd = 0; fd < 1024; ++fd) {
        char link[64];
        char target[512];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0 && path == std::string_view(target, static_cast<std::size_t>(n))) {
            fds.push_back(fd);
        }
    }
    return fds;
}

int open_port(int port, int baud = 9600) {
    serial::open_config(port, "", baud, 0, 8, 1, 512, 512);
    return serial::last_error();
}

class PtyLine : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(path_.empty()) << "openpty failed";
        ASSERT_EQ(tavrin_serial_set_device(kPort, path_.c_str()), 0);
    }

    void TearDown() override {
        for (int port = serial::kFirstPort; port <= serial::kLastPort; ++port) {
            serial::close(port);
            tavrin_serial_set_device(port, nullptr);
        }
    }

    // The meter sends.
    void send(std::string_view bytes) { pty_.send(bytes); }
    void close_master() { pty_.close_master(); }

    termios line_settings() const {
        termios t{};
        EXPECT_EQ(tcgetattr(slave_, &t), 0);
        return t;
    }

    speed_t out_speed() const {
        const termios t = line_settings();
        return cfgetospeed(&t);
    }

    tavrin::test::PtyFarEnd pty_;
    const int slave_ = pty_.slave();  // held so that the terminal's settings can be read back
    const std::string path_ = pty_.device();
};

TEST_F(PtyLine, OpensRaw8N1WithoutFlowControl) {
    ASSERT_EQ(open_port(kPort, 19200), 0);
    const termios t = line_settings();
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));

    // The port's descriptor does not leak into programs the host starts.
    const std::vector<int> fds = descriptors_of(path_);
    ASSERT_EQ(fds.size(), 2u);  // the test's own and the port's
    for (const int fd : fds) {
        if (fd != slave_) {
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
}

TEST_F(PtyLine, ReopenAppliesNewRatesStandardAndFree) {
    ASSERT_EQ(open_port(kPort, 9600), 0);
    EXPECT_EQ(out_speed(), static_cast<speed_t>(B9600));

    ASSERT_EQ(open_port(kPort, 7777), 0);
    unsigned rate = 0;
    ASSERT_TRUE(tavrin::serial::testing::free_rate(slave_, &rate));
    EXPECT_EQ(rate, 7777u);

    ASSERT_EQ(open_port(kPort, 1200), 0);
    EXPECT_EQ(out_speed(), static_cast<speed_t>(B1200));
    EXPECT_FALSE(tavrin::serial::testing::free_rate(slave_, &rate));

    // The port stays usable across the re-opens.
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    send("k");
    EXPECT_EQ(serial::read_byte(kPort), 'k');
}

TEST_F(PtyLine, EveryRateOfTheDriversRangeIsKept) {
    const struct {
        int baud;
        speed_t standard;  // B0: a free rate, through termios2
    } cases[] = {{1200, B1200}, {1201, B0},    {1800, B1800}, {2400, B2400}, {4321, B0},
                 {4800, B4800}, {9600, B9600}, {14400, B0},   {19199, B0},   {19200, B19200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        ASSERT_EQ(open_port(kPort, c.baud), 0);
        unsigned rate = 0;
        const bool free = tavrin::serial::testing::free_rate(slave_, &rate);
        if (c.standard == B0) {
            ASSERT_TRUE(free);
            EXPECT_EQ(rate, static_cast<unsigned>(c.baud));
        } else {
            EXPECT_FALSE(free);
            EXPECT_EQ(out_speed(), c.standard);
        }
    }
}

TEST_F(PtyLine, SecondOpenOfTheSameDeviceIsBusyUntilTheFirstCloses) {
    ASSERT_EQ(open_port(kPort), 0);
    ASSERT_EQ(tavrin_serial_set_device(2, path_.c_str()), 0);
    EXPECT_EQ(open_port(2), TAVRIN_SERIAL_BUSY);

    // Another program that locks the device is kept out as well.
    const int other = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (other >= 0) {
        EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
        ::close(other);
    } else {
        EXPECT_EQ(errno, EBUSY);  // TIOCEXCL, for a program without root's rights
    }

    EXPECT_EQ(serial::close(kPort), 0);
    EXPECT_EQ(open_port(2), 0);
}

// The errno of open() for a program without root's rights, from a child that gives them up.
int open_errno_as_nobody(const std::string& path) {
    if (geteuid() != 0) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno;
        ::close(fd);
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(250);
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd < 0 ? errno : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exclusive mode is a property of the terminal and outlives a close that does not end it.
TEST_F(PtyLine, ExclusiveModeKeepsOthersOutAndEndsWithClose) {
    if (geteuid() == 0) {
        ASSERT_EQ(fchown(slave_, 65534, 65534), 0);
    }
    ASSERT_EQ(open_errno_as_nobody(path_), 0) << "the device must be open to others at first";
    ASSERT_EQ(open_port(kPort), 0);
    EXPECT_EQ(open_errno_as_nobody(path_), EBUSY);
    serial::close(kPort);
    EXPECT_EQ(open_errno_as_nobody(path_), 0);
}

TEST_F(PtyLine, PulledDeviceGivesIoWithoutHanging) {
    ASSERT_EQ(open_port(kPort), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 30.0), 0);
    std::thread pull([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        close_master();
    });
    const auto start = Clock::now();
    EXPECT_LT(serial::read_byte(kPort), 0);  // waiting when the device goes
    pull.join();
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_IO);
    EXPECT_LT(seconds_since(start), 10.0);

    char buffer[8];
    serial::read_term(kPort, buffer, 8, ETX);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_IO);
    serial::write(kPort, "x", 1);
    EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_IO);
    EXPECT_LT(seconds_since(start), 10.0);

    // A pty's device node goes with its master.
    serial::close(kPort);
    EXPECT_EQ(open_port(kPort), TAVRIN_SERIAL_NO_DEVICE);
}

// A device pulled and plugged in again comes back under its old name (here: a link that names
// the new pty); re-opening the port must reach the new device, not the dead descriptor.
TEST_F(PtyLine, ReopenAfterTheDeviceCameBackUnderTheSameName) {
    const std::string link = "/tmp/tavrin-serial-link-" + std::to_string(getpid());
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
    ASSERT_EQ(tavrin_serial_set_device(kPort, link.c_str()), 0);
    ASSERT_EQ(open_port(kPort), 0);
    close_master();

    char name[256];
    int master2 = -1;
    int slave2 = -1;
    ASSERT_EQ(openpty(&master2, &slave2, name, nullptr, nullptr), 0);
    ::unlink(link.c_str());
    ASSERT_EQ(symlink(name, link.c_str()), 0);
    const int code = open_port(kPort);
    ::unlink(link.c_str());
    ASSERT_EQ(code, 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    ASSERT_EQ(::write(master2, "n", 1), 1);
    EXPECT_EQ(serial::read_byte(kPort), 'n');
    serial::close(kPort);
    ::close(master2);
    ::close(slave2);
}

TEST_F(PtyLine, DevicesThatAreNoLineGiveTheirCodes) {
    char file[] = "/tmp/tavrin-serial-XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {"/nonexistent-tavrin/ttyS0", TAVRIN_SERIAL_NO_DEVICE},
        {file, TAVRIN_SERIAL_NOT_A_TTY},
        {"/dev/null", TAVRIN_SERIAL_NOT_A_TTY},
        {"/tmp", TAVRIN_SERIAL_NOT_A_TTY},
        {std::string(600, 'a'), TAVRIN_SERIAL_BAD_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(serial::open_config(kPort, c.path.c_str(), 9600, 0, 8, 1, 512, 512), c.code);
        EXPECT_EQ(serial::last_error(), c.code);
        EXPECT_EQ(serial::flush_input(kPort), TAVRIN_SERIAL_NOT_OPEN);
    }
    ::unlink(file);
}

TEST_F(PtyLine, ReopenWithAnotherDeviceMovesThePort) {
    ASSERT_EQ(open_port(kPort), 0);
    int master2 = -1;
    int slave2 = -1;
    char name2[256];
    ASSERT_EQ(openpty(&master2, &slave2, name2, nullptr, nullptr), 0);
    ASSERT_EQ(tavrin_serial_set_device(kPort, name2), 0);
    ASSERT_EQ(open_port(kPort), 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    ASSERT_EQ(::write(master2, "2", 1), 1);
    EXPECT_EQ(serial::read_byte(kPort), '2');
    // The first device is free again.
    ASSERT_EQ(tavrin_serial_set_device(2, path_.c_str()), 0);
    EXPECT_EQ(open_port(2), 0);
    serial::close(kPort);
    ::close(master2);
    ::close(slave2);
}

TEST(PortNames, SetDeviceThenEnvironmentThenDefault) {
    ASSERT_EQ(unsetenv("TAVRIN_COM3"), 0);
    EXPECT_STREQ(serial::device_name(3), "/dev/ttyS2");
    EXPECT_STREQ(serial::device_name(8), "/dev/ttyS7");
    ASSERT_EQ(setenv("TAVRIN_COM3", "/dev/ttyUSB0", 1), 0);
    EXPECT_STREQ(serial::device_name(3), "/dev/ttyUSB0");
    EXPECT_STREQ(serial::device_name(4), "/dev/ttyS3");
    ASSERT_EQ(tavrin_serial_set_device(3, "/dev/pts/99"), 0);
    EXPECT_STREQ(serial::device_name(3), "/dev/pts/99");
    ASSERT_EQ(tavrin_serial_set_device(3, ""), 0);
    EXPECT_STREQ(serial::device_name(3), "/dev/ttyUSB0");
    unsetenv("TAVRIN_COM3");
    EXPECT_EQ(serial::device_name(0), nullptr);
    EXPECT_EQ(serial::device_name(9), nullptr);
    EXPECT_EQ(tavrin_serial_set_device(9, "/dev/null"), TAVRIN_SERIAL_UNKNOWN_PORT);
}

TEST_F(PtyLine, EnvironmentNamesTheDeviceThatOpens) {
    ASSERT_EQ(tavrin_serial_set_device(kPort, nullptr), 0);
    ASSERT_EQ(setenv("TAVRIN_COM1", path_.c_str(), 1), 0);
    const int code = open_port(kPort);
    unsetenv("TAVRIN_COM1");
    ASSERT_EQ(code, 0);
    ASSERT_EQ(serial::set_timeout(kPort, 5.0), 0);
    send("e");
    EXPECT_EQ(serial::read_byte(kPort), 'e');
}

TEST(Ports, OutsideOneToEightFail) {
    for (const int port : {0, 9, -1}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(open_port(port), TAVRIN_SERIAL_UNKNOWN_PORT);
        serial::read_byte(port);
        EXPECT_EQ(serial::last_error(), TAVRIN_SERIAL_UNKNOWN_PORT);
    }
}

}  // namespace
